#pragma once

namespace orbitra {

// Compile-time engine selector: every engine-facing template takes it.
enum class Backend : int { CPU = 0, GPU = 1 };

}  // namespace orbitra
