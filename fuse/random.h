// Random numbers of the fuse tool: the SplitMix64 output step and uniform draws from the 64-bit Mersenne
// Twister. Every random choice of a fusion or a random recipe comes from here, so a seed gives the same
// result on every build and thread count. Must never read a clock or any other outside entropy.
#pragma once

#include <cstdint>
#include <random>

namespace cuvara {

// SplitMix64 output step (all arithmetic modulo 2^64).
constexpr uint64_t mix(uint64_t z) {
    z += 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// MT19937-64 with its standard parameters and standard seeding from one 64-bit value.
using Mt64 = std::mt19937_64;

// A uniform number in [0, 1]: the next 64-bit output rounded to the nearest float, times the float 2^-64.
// (The rounding can reach 2^64 itself, so 1.0 is possible.)
inline float uniform(Mt64 & gen) {
    return static_cast<float>(gen()) * 5.421010862427522e-20f;
}

}  // namespace cuvara
