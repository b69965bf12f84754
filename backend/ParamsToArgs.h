#pragma once

#include <span>
#include <type_traits>
#include <vector>

// The host's numeric gate parameters as the gate factory's literal double
// arguments. They stay plain doubles (the factory wraps them only to build
// a gate it has not cached): a cache hit then costs no allocation per
// parameter. Doubles are read in place; the fp32 build's floats are widened.
template <class T>
auto paramsToArgs(const std::vector<T>& params) {
  if constexpr (std::is_same_v<T, double>)
    return std::span<const double>(params);
  else
    return std::vector<double>(params.begin(), params.end());
}
