#pragma once

namespace orbitra::consts {

// Angles are halved by multiplying with this rather than dividing.
template <class T>
inline constexpr T hf_one = T(0.5);

// 1/sqrt(2) as 1.0 / std::sqrt(2.0) yields it: one ulp below the nearest double.
template <class T>
inline constexpr T rsqrt2 = T(0.7071067811865475);

// The double nearest to 1/sqrt(2).
template <class T>
inline constexpr T rsqrt2_nearest = T(0.7071067811865476);

template <class T>
inline constexpr T pi = T(3.141592653589793);

template <class T>
inline constexpr T pi_2 = T(1.5707963267948966);

template <class T>
inline constexpr T pi_4 = T(0.7853981633974483);

}  // namespace orbitra::consts
