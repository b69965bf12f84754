#pragma once

// Every gate class of the library.
#include "gates/Gate1Q.h"
#include "gates/Gate2Q.h"
#include "gates/GatesControlled2Q.h"
#include "gates/GatesFixed1Q.h"
#include "gates/GatesGeneral1Q.h"
#include "gates/GatesPhase.h"
#include "gates/GatesPower1Q.h"
#include "gates/GatesRotation.h"
#include "gates/GatesTwoQubit.h"
