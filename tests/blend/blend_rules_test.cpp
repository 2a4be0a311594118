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
    for (const Case & c : cases) EXPECT_EQ(assembleRecipe("N", "q8_0", c.seed, c.recipe), c.expect) << c.recipe;
}

TEST(Recipe, SourcesAreCheckedBeforeTheType) {
    BlendPlan plan;
    EXPECT_EQ(planBlend(Json::object(), plan), "pick at least one grape");
    EXPECT_EQ(planBlend(Json{{"sources", "x.gguf"}, {"type", "bad"}}, plan), "pick at least one grape");
    EXPECT_EQ(planBlend(Json{{"sources", {"/nowhere/x.gguf"}}, {"type", "bad"}}, plan), "not a .gguf file");
}

}  // namespace
