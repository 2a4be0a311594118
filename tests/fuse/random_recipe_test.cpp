// Random recipes: byte-identical text for the same inputs, checked against texts computed independently by
// data/random_recipe_reference.py (a separate implementation of the same drawing steps).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/random_recipe.h"
#include "pipeline/recipe.h"

using namespace cuvara;

namespace {

// Pins down the text random_recipe produces, first against fixed expected texts and then through
// properties checked over a grid of source counts, layer counts and seeds. reference_cases() holds
// rows of this type, each pairing the four arguments with the complete text, and the first test
// walks them. The layer-count test compares calls with one another instead. The last test passes
// generated text through parse_recipe, inspects the resulting rules, and uses lines_of to compare
// two texts line by line. The table is constant, so the tests can run in any order.
struct Case {
    int32_t sources;
    int32_t layers;
    // Must stay unsigned and 64 bits wide, because one row uses 18446744073709551615, the top of
    // that range, and expects it printed in full on the seed line.
    uint64_t seed;
    const char * out_type;
    // The complete text, with a newline after every line including the last, so a missing final
    // newline counts as a mismatch.
    const char * text;
};

const std::vector<Case> & reference_cases() {
    // Built on the first call and kept until the program ends, which keeps the returned reference
    // valid.
    static const std::vector<Case> cases = {
        // two sources, 16 layers: spans of 2 to 5, nearswap as the alternative
        {2, 16, 7ull, "q8_0",
         "# Cuvara random blend - seed 7\n"
         "name Cuvara Blend 7\n"
         "out q8_0\n"
         "seed 7\n"
         "default linear 0.54,0.46\n"
         "layers 0-2 linear 0.39,0.61\n"
         "layers 3-4 nearswap 0.002\n"
         "layers 5-6 linear 0.26,0.74\n"
         "layers 7-11 chaos 0.06\n"
         "layers 12-13 ties 0.43 0.43,0.57\n"
         "layers 14-15 linear 0.41,0.59\n"
         "tensor *attn_q* slerp 0.34\n"
         "tensor token_embd* pick 0\n"
         "tensor output* pick 0\n"
         "tensor *norm* linear 0.51,0.49\n"},
        // the name line keeps the seed modulo 100000
        {3, 32, 1234567ull, "q4_k",
         "# Cuvara random blend - seed 1234567\n"
         "name Cuvara Blend 34567\n"
         "out q4_k\n"
         "seed 1234567\n"
         "default linear 0.18,0.50,0.31\n"
         "layers 0-3 linear 0.39,0.15,0.46\n"
         "layers 4-10 breadcrumbs 0.73 0.40,0.23,0.38\n"
         "layers 11-13 slerp 0.35\n"
         "layers 14-18 chaos 0.06\n"
         "layers 19-22 slerp 0.39>0.56\n"
         "layers 23-29 linear 0.22,0.42,0.36\n"
         "layers 30-31 ties 0.43 0.11,0.37,0.51\n"
         "tensor *attn_q* slerp 0.34\n"
         "tensor token_embd* pick 0\n"
         "tensor output* pick 0\n"
         "tensor *norm* linear 0.38,0.33,0.30\n"},
        // one source: the header and pick 0 only
        {1, 0, 5ull, "f16",
         "# Cuvara random blend - seed 5\n"
         "name Cuvara Blend 5\n"
         "out f16\n"
         "seed 5\n"
         "default pick 0\n"},
        // 8 layers or fewer: every range two layers long, no span draws
        {4, 8, 0ull, "q8_0",
         "# Cuvara random blend - seed 0\n"
         "name Cuvara Blend 0\n"
         "out q8_0\n"
         "seed 0\n"
         "default linear 0.27,0.28,0.24,0.20\n"
         "layers 0-1 slerp 0.64\n"
         "layers 2-3 ties 0.72 0.27,0.22,0.31,0.20\n"
         "layers 4-5 slerp 0.18>0.81\n"
         "layers 6-7 linear 0.32,0.27,0.31,0.10\n"
         "tensor *attn_q* slerp 0.38\n"
         "tensor token_embd* pick 0\n"
         "tensor output* pick 0\n"
         "tensor *norm* linear 0.27,0.32,0.24,0.18\n"},
        // the largest seed; no layer count behaves as 16
        {2, 0, 18446744073709551615ull, "keep",
         "# Cuvara random blend - seed 18446744073709551615\n"
         "name Cuvara Blend 51615\n"
         "out keep\n"
         "seed 18446744073709551615\n"
         "default linear 0.69,0.31\n"
         "layers 0-2 ties 0.73 0.51,0.49\n"
         "layers 3-5 dare 0.08 0.82,0.18\n"
         "layers 6-9 slerp 0.28>0.56\n"
         "layers 10-11 ties 0.41 0.68,0.32\n"
         "layers 12-15 slerp 0.70\n"
         "tensor *attn_q* slerp 0.28\n"
         "tensor token_embd* pick 0\n"
         "tensor output* pick 0\n"
         "tensor *norm* linear 0.72,0.28\n"},
        // della, breadcrumbs, median and task in the middle layers
        {3, 24, 81ull, "q8_0",
         "# Cuvara random blend - seed 81\n"
         "name Cuvara Blend 81\n"
         "out q8_0\n"
         "seed 81\n"
         "default linear 0.30,0.19,0.51\n"
         "layers 0-3 slerp 0.29\n"
         "layers 4-9 della 0.23 0.27,0.54,0.20\n"
         "layers 10-12 breadcrumbs 0.87 0.57,0.33,0.09\n"
         "layers 13-16 median\n"
         "layers 17-18 task 0.45 0.24,0.31,0.45\n"
         "layers 19-23 linear 0.51,0.17,0.32\n"
         "tensor *attn_q* slerp 0.28\n"
         "tensor token_embd* pick 0\n"
         "tensor output* pick 0\n"
         "tensor *norm* linear 0.18,0.48,0.34\n"},
        // dare, nearswap and a ramped slerp
        {2, 12, 9ull, "q8_0",
         "# Cuvara random blend - seed 9\n"
         "name Cuvara Blend 9\n"
         "out q8_0\n"
         "seed 9\n"
         "default linear 0.45,0.55\n"
         "layers 0-3 slerp 0.64\n"
         "layers 4-6 dare 0.24 0.65,0.35\n"
         "layers 7-9 nearswap 0.002\n"
         "layers 10-11 slerp 0.12>0.90\n"
         "tensor *attn_q* slerp 0.61\n"
         "tensor token_embd* pick 0\n"
         "tensor output* pick 0\n"
         "tensor *norm* linear 0.37,0.63\n"},
        // an odd layer count ends with a one-layer range
        {2, 7, 3ull, "q5_k",
         "# Cuvara random blend - seed 3\n"
         "name Cuvara Blend 3\n"
         "out q5_k\n"
         "seed 3\n"
         "default linear 0.19,0.81\n"
         "layers 0-1 linear 0.69,0.31\n"
         "layers 2-3 slerp 0.47\n"
         "layers 4-5 ties 0.73 0.23,0.77\n"
         "layers 6-6 slerp 0.57\n"
         "tensor *attn_q* slerp 0.48\n"
         "tensor token_embd* pick 0\n"
         "tensor output* pick 0\n"
         "tensor *norm* linear 0.67,0.33\n"},
        // deep model: wide spans and int(0, 9) rejections
        {5, 100, 424242ull, "bf16",
         "# Cuvara random blend - seed 424242\n"
         "name Cuvara Blend 24242\n"
         "out bf16\n"
         "seed 424242\n"
         "default linear 0.21,0.24,0.26,0.13,0.16\n"
         "layers 0-13 slerp 0.27>0.63\n"
         "layers 14-35 ties 0.75 0.07,0.12,0.31,0.25,0.25\n"
         "layers 36-45 breadcrumbs 0.76 0.09,0.22,0.28,0.30,0.12\n"
         "layers 46-60 ties 0.41 0.13,0.23,0.13,0.25,0.25\n"
         "layers 61-85 chaos 0.20\n"
         "layers 86-99 slerp 0.17>0.85\n"
         "tensor *attn_q* slerp 0.62\n"
         "tensor token_embd* pick 0\n"
         "tensor output* pick 0\n"
         "tensor *norm* linear 0.09,0.25,0.27,0.32,0.07\n"},
        // one layer
        {2, 1, 11ull, "q8_0",
         "# Cuvara random blend - seed 11\n"
         "name Cuvara Blend 11\n"
         "out q8_0\n"
         "seed 11\n"
         "default linear 0.41,0.59\n"
         "layers 0-0 linear 0.15,0.85\n"
         "tensor *attn_q* slerp 0.40\n"
         "tensor token_embd* pick 0\n"
         "tensor output* pick 0\n"
         "tensor *norm* linear 0.71,0.29\n"},
        // eight sources
        {8, 2, 99ull, "q6_k",
         "# Cuvara random blend - seed 99\n"
         "name Cuvara Blend 99\n"
         "out q6_k\n"
         "seed 99\n"
         "default linear 0.19,0.15,0.12,0.08,0.15,0.06,0.15,0.10\n"
         "layers 0-1 linear 0.15,0.08,0.08,0.14,0.16,0.16,0.13,0.10\n"
         "tensor *attn_q* slerp 0.41\n"
         "tensor token_embd* pick 0\n"
         "tensor output* pick 0\n"
         "tensor *norm* linear 0.15,0.09,0.17,0.09,0.18,0.10,0.13,0.09\n"},
    };
    return cases;
}

TEST(RandomRecipe, MatchesTheReferenceTexts) {
    for (const Case & c : reference_cases()) {
        // EXPECT lets the remaining rows run after a mismatch, and the streamed inputs identify
        // the row that failed.
        EXPECT_EQ(random_recipe(c.sources, c.layers, c.seed, c.out_type), c.text)
            << c.sources << " sources, " << c.layers << " layers, seed " << c.seed;
    }
}

TEST(RandomRecipe, MissingLayerCountMeansSixteen) {
    EXPECT_EQ(random_recipe(2, 0, 7, "q8_0"), random_recipe(2, 16, 7, "q8_0"));
    // A negative count takes the same path as zero.
    EXPECT_EQ(random_recipe(3, -5, 12, "q8_0"), random_recipe(3, 16, 12, "q8_0"));
    // Zero sources are treated as one. With one source the text has no layer lines, so the
    // differing counts 4 and 9 must not show; the seed and type are equal because the header
    // prints both.
    EXPECT_EQ(random_recipe(0, 4, 5, "f16"), random_recipe(1, 9, 5, "f16"));
}

// getline drops each newline and adds no empty entry after a final one, so "a\nb\n" gives two
// lines and an empty text gives none. A line's index is therefore its position in the recipe.
std::vector<std::string> lines_of(const std::string & text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Over many seeds: the text parses, the ranges cover every layer once in order, only the out line follows
// the output type, and the gentle methods guard the first and last two layers.
TEST(RandomRecipe, EveryTextIsAValidRecipe) {
    for (int32_t sources : {1, 2, 3, 8}) {
        for (int32_t layers : {1, 2, 3, 5, 16, 28, 61}) {
            for (uint64_t seed = 0; seed < 40; ++seed) {
                // The multiplier spreads the seeds from 0 to 308841. From step 13 on (102947) they
                // exceed 99999, so the shortened number on the name line is exercised too.
                const std::string text = random_recipe(sources, layers, seed * 7919, "q8_0");
                // A second call with equal arguments must repeat the text, which would fail if the
                // generator carried state from one call to the next.
                EXPECT_EQ(random_recipe(sources, layers, seed * 7919, "q8_0"), text);
                // parse_recipe throws on a malformed line or an out-of-range pick index, so
                // getting past this call already shows the text was accepted for this source
                // count.
                const Recipe r = parse_recipe(text, sources);
                // A single source yields only the header and a pick default. The checks below
                // expect layer and tensor rules, so they are skipped.
                if (sources <= 1) {
                    EXPECT_TRUE(r.layer_rules.empty());
                    continue;
                }
                // The first layer not yet covered. Each range must start here, so both a gap and
                // an overlap fail. For 0-1, 2-3, 4-5, 6-6 it runs 0, 2, 4, 6 and ends at 7, the
                // layer count.
                int32_t next = 0;
                for (const LayerRule & lr : r.layer_rules) {
                    EXPECT_EQ(lr.first, next) << text;
                    // Needed as a separate check because the parser accepts a backwards range such
                    // as 9-2.
                    EXPECT_GE(lr.last, lr.first) << text;
                    // True when the range touches layer 0 or 1, or one of the last two. With 16
                    // layers, 12-13 gives 14 > 14 and is free to use any method, while 14-15 gives
                    // 16 > 14 and is restricted.
                    if (lr.first < 2 || lr.last + 1 > layers - 2) {
                        EXPECT_TRUE(lr.rule.method == METHOD_LINEAR || lr.rule.method == METHOD_SLERP ||
                                    lr.rule.method == METHOD_TIES)
                            << text;
                    }
                    // Continues from the actual end of the range, so one misplaced range does not
                    // make every later one fail as well.
                    next = lr.last + 1;
                }
                EXPECT_EQ(next, layers) << text;
                // One rule each for the attn_q, token_embd, output and norm patterns.
                ASSERT_EQ(r.tensor_rules.size(), 4u);
                // The default must carry one weight per source; a shorter or longer list would
                // still parse.
                EXPECT_EQ(r.default_rule.weights.size(), size_t(sources));

                const std::vector<std::string> a = lines_of(text);
                // Same inputs apart from the output type, which must not influence any of the
                // random draws.
                const std::vector<std::string> b = lines_of(random_recipe(sources, layers, seed * 7919, "q4_k"));
                // Has to be an ASSERT, since the loop below indexes b with positions taken from a.
                ASSERT_EQ(a.size(), b.size());
                for (size_t i = 0; i < a.size(); ++i) {
                    // Index 2 is the out line, after the heading comment and the name line.
                    if (i == 2) {
                        EXPECT_EQ(a[i], "out q8_0");
                        EXPECT_EQ(b[i], "out q4_k");
                    } else {
                        EXPECT_EQ(a[i], b[i]);
                    }
                }
            }
        }
    }
}

}  // namespace
