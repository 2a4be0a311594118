// The blend driver: "cuvara.blend" runs `cuvara-fuse` on a recipe as a "blend" job whose progress and
// result come from the tool's output lines; "cuvara.random" asks the tool for a seeded random recipe.
// The host never fuses anything itself. A failed or cancelled blend leaves no file at its output path.
#pragma once

#include <string>
#include <vector>

#include "rpc.h"

namespace cuvara {

// The recipe the tool runs, and where each of its lines came from.
struct AssembledRecipe {
    std::string text;
    std::vector<std::string> added;  // the host's own first lines by keyword: "name", "out", then "seed" if any
    std::vector<int> scriptLines;    // for each line after those, its number in the script as the person wrote it
};

// A checked blend request, ready to run.
struct BlendPlan {
    std::vector<std::string> sources;  // absolute paths, the base first
    std::string type;                  // precision keyword
    std::string name;                  // trimmed, defaulted and cut to 80 bytes
    AssembledRecipe recipe;            // handed to the tool
};

// Reads and checks the arguments of "cuvara.blend" (sources, type, name, seed, recipe). Returns "" or the
// error for the user.
std::string planBlend(const Json & args, BlendPlan & plan);

// The recipe the tool runs: the host's name and out lines, the seed line when `seed` is a decimal integer,
// then `recipe` without its own name and out lines.
AssembledRecipe assembleRecipe(const std::string & name, const std::string & type, const std::string & seed,
                               const std::string & recipe);

// The tool's error about "recipe line N" told in the person's terms: "script line K: ..." for a line of
// their script, or which line the host added in front of it. Any other message comes back unchanged.
std::string scriptError(const std::string & toolError, const AssembledRecipe & recipe);

void registerBlendMethods(MethodTable & table);

}  // namespace cuvara
