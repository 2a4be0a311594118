// Reproducible random recipes: the same sources, layer count, seed and output type give the same text, byte
// for byte, on every build. Never reads a clock or any other entropy.
#pragma once

#include <cstdint>
#include <string>

namespace cuvara {

// layers: the base model's block count, 0 or less when unknown (then 16). out_type is written as given.
std::string random_recipe(int32_t sources, int32_t layers, uint64_t seed, const std::string & out_type);

}  // namespace cuvara
