#pragma once

namespace orbitra {

// The structure of a gate's matrix that an engine may exploit with a cheaper
// kernel. Gate classes set it once; engines dispatch on it once per sweep.
enum class Kernel1Q { Generic, X, Y, Z, H, Phase, RX, RY, RZ };
enum class Kernel2Q { Generic, CX, CZ, CRX };

}  // namespace orbitra
