#pragma once

#include <array>
#include <map>
#include <string>

#include "from_proto/Gate.h"

namespace orbitra {

using GateType = from_proto::Gate::GateType;

// Host operation names whose gates come from the factory (cached, with their
// own kernels and single-control forms) instead of the task's matrix.
inline const std::map<std::string, GateType> factory_gate_map_ = {
    {"x", GateType(1)},   {"y", GateType(2)},   {"z", GateType(3)},     {"h", GateType(4)},
    {"t", GateType(8)},   {"s", GateType(7)},   {"rx", GateType(12)},   {"ry", GateType(13)},
    {"rz", GateType(14)}, {"u3", GateType(18)}, {"swap", GateType(19)},
};

// Gate types the backend registers with its factory, in registration order.
inline constexpr std::array<int, 43> kRegisteredGateTypes = {
    1,  0,  2,  3,  4,  5,  6,  15, 8,  7,  11, 12, 13, 14, 16, 17, 18, 10, 46, 29, 31, 30,
    32, 34, 35, 37, 45, 38, 39, 33, 36, 40, 41, 42, 44, 43, 19, 23, 24, 25, 26, 48, 27,
};

}  // namespace orbitra
