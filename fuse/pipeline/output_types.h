// The output types a recipe's "out" line can name, in the order the help text lists them. Shared with the
// desktop host, which refuses an unknown type before it starts the tool; what each one writes is the tool's
// table in recipe.cpp, indexed by this list.
#pragma once

#include <array>

namespace cuvara {

inline constexpr std::array<const char *, 10> kOutputTypeKeywords = {
    "f32", "f16", "bf16", "q8_0", "q6_k", "q5_k", "q5_0", "q4_k", "q4_0", "keep",
};

}  // namespace cuvara
