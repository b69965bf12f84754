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
    {"x", GateType::X},   {"y", GateType::Y},   {"z", GateType::Z},       {"h", GateType::H},
    {"t", GateType::T},   {"s", GateType::S},   {"rx", GateType::RX},     {"ry", GateType::RY},
    {"rz", GateType::RZ}, {"u3", GateType::U3}, {"swap", GateType::SWAP},
};

// Gate types the backend registers with its factory, in registration order.
// 38 and 39 name no gate; registered all the same, a gate of either fails
// in the factory as unhandled rather than as unregistered.
inline constexpr std::array<GateType, 43> kRegisteredGateTypes = {
    GateType::X,        GateType::ID,   GateType::Y,   GateType::Z,   GateType::H,   GateType::HXY, GateType::HYZ,
    GateType::R,        GateType::T,    GateType::S,   GateType::P,   GateType::RX,  GateType::RY,  GateType::RZ,
    GateType::U1,       GateType::U2,   GateType::U3,  GateType::U,   GateType::SX,  GateType::CX,  GateType::CY,
    GateType::CZ,       GateType::CH,   GateType::CS,  GateType::CT,  GateType::CU,  GateType::CU1, GateType{38},
    GateType{39},       GateType::CP,   GateType::CR,  GateType::CRX, GateType::CRY, GateType::CRZ, GateType::TDG,
    GateType::SDG,      GateType::SWAP, GateType::RXX, GateType::RYY, GateType::RZZ, GateType::RZX, GateType::RNZ,
    GateType::XXPLUSYY,
};

}  // namespace orbitra
