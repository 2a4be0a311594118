// The recipe the host hands to the fuse tool, linked in directly.
#include <gtest/gtest.h>

#include "blend/blend.h"

using namespace cuvara;

namespace {

TEST(Recipe, HeaderSeedAndTheScriptsOwnNameAndOutLines) {
    struct Case { std::string seed, recipe, expect; };
    const std::vector<Case> cases = {
        {"", "default linear 0.5,0.5", "name N\nout q8_0\ndefault linear 0.5,0.5"},
        {"7", "", "name N\nout q8_0\nseed 7\n"},
        {"-3", "x", "name N\nout q8_0\nseed -3\nx"},
        {"+007", "x", "name N\nout q8_0\nseed 7\nx"},
        {"abc", "x", "name N\nout q8_0\nx"},
        {"1.5", "x", "name N\nout q8_0\nx"},
        {" 7", "x", "name N\nout q8_0\nx"},
        {"99999999999999999999", "x", "name N\nout q8_0\nx"},  // does not fit: not an integer
        {"", "name other\nout f16\ndefault pick 0", "name N\nout q8_0\ndefault pick 0"},
        {"", "   name other\n\tout f16\nname\nout\nnamely x\n# name x", "name N\nout q8_0\nname\nout\nnamely x\n# name x"},
        {"", "a\n\nb\n", "name N\nout q8_0\na\n\nb\n"},
        {"", "name x\r\na", "name N\nout q8_0\na"},
    };
    for (const Case & c : cases) EXPECT_EQ(assembleRecipe("N", "q8_0", c.seed, c.recipe).text, c.expect) << c.recipe;
}

// The tool numbers the lines of the recipe it was given; the person wrote the script without the host's
// lines in front and with its own name and out lines still in it.
TEST(Recipe, ToolLineNumbersAreToldAsTheScriptsOwn) {
    struct Case { std::string name, seed, script, toolError, expect; };
    const std::vector<Case> cases = {
        {"N", "", "default linear 0.5,0.5\nlayers 0-1 frob 3", "recipe line 4: unknown method 'frob'",
         "script line 2: unknown method 'frob'"},
        {"N", "7", "name mine\nout f16\nlayers 0-1 frob 3", "recipe line 4: unknown method 'frob'",
         "script line 3: unknown method 'frob'"},
        {"N", "", "# a\n  name x\n\nbad", "recipe line 5: unknown directive", "script line 4: unknown directive"},
        {"N", "", "a\r\nname x\r\nb", "recipe line 4: bad", "script line 3: bad"},
        {"N", "", "x", "recipe line 1: bad name", "the name line Cuvara puts in front of your script: bad name"},
        {"N", "", "x", "recipe line 2: bad type", "the out line Cuvara puts in front of your script: bad type"},
        {"N", "-3", "x", "recipe line 3: bad seed", "the seed line Cuvara puts in front of your script: bad seed"},
        {"N\nM", "", "x", "recipe line 2: unknown directive 'M'",
         "the name line Cuvara puts in front of your script: unknown directive 'M'"},
        {"N\nM", "", "x\ny", "recipe line 5: bad", "script line 2: bad"},
        // numbers the script does not reach, and messages about no line, are left as the tool wrote them
        {"N", "", "x", "recipe line 9: bad", "recipe line 9: bad"},
        {"N", "", "x", "recipe line 0: bad", "recipe line 0: bad"},
        {"N", "", "x", "mixed families", "mixed families"},
        {"N", "", "x", "stack source index out of range", "stack source index out of range"},
    };
    for (const Case & c : cases)
        EXPECT_EQ(scriptError(c.toolError, assembleRecipe(c.name, "q8_0", c.seed, c.script)), c.expect)
            << c.script << " / " << c.toolError;
}

TEST(Recipe, SourcesAreCheckedBeforeTheType) {
    BlendPlan plan;
    EXPECT_EQ(planBlend(Json::object(), plan), "pick at least one grape");
    EXPECT_EQ(planBlend(Json{{"sources", "x.gguf"}, {"type", "bad"}}, plan), "pick at least one grape");
    EXPECT_EQ(planBlend(Json{{"sources", {"/nowhere/x.gguf"}}, {"type", "bad"}}, plan), "not a .gguf file");
}

}  // namespace
