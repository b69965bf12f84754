#pragma once

// The engines the gate library applies its gates through: the seam
// (impl/gates/EngineTemplates.h) and every engine this build has.
#if !defined(VORN_GPU_ONLY)
#include "impl/gates/CpuEngine.h"
#include "impl/gates/CpuEngine32.h"
#endif
#include "impl/gates/EngineTemplates.h"
#if defined(VORN_WITH_GPU)
#include "impl/gates/BaseOperationGPU.h"
#endif
