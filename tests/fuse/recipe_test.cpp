// The recipe language: parsing, the exact failure messages, rule selection, ramps and tensor-name patterns.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "pipeline/recipe.h"

using namespace cuvara;

namespace {

// Follows a recipe from text to the rule used for one tensor. parse_recipe turns the text into a
// Recipe, select_rule picks the rule for a tensor name and layer together with the layer span it
// covers, and resolve_ramp interpolates that rule across the span. This helper serves the failure
// tests: it returns the message of a thrown FuseError, or a fixed marker when parsing succeeds.
// Other tests call parse_output_type, parse_merge_rule and glob_match directly. Each test builds
// its own recipes, so none depends on another having run.
std::string failure_of(const std::string & text, int n_sources) {
    try {
        parse_recipe(text, n_sources);
    } catch (const FuseError & e) {
        return e.what();
    }
    return "(no failure)";
}

// Messages are compared in full. Failures found while reading a line start with its number,
// counted from 1 with blank and comment lines included. Failures found by the later validation
// have no number, though the pick message quotes the rule's own text.
TEST(Recipe, FailureMessages) {
    struct Case { std::string text; int sources; std::string message; };
    // Quoted rule text has its comment and outer blanks removed but keeps inner spacing, as in
    // "tensor  x   foo". Directive and method words are case-sensitive, so OUT and Linear are
    // unknown. Output types are repeated as typed, so Q3_K is not lowered in the message.
    const std::vector<Case> cases = {
        {"OUT q4_k", 2, "recipe line 1: unknown directive 'OUT'"},
        {"out q3_k", 2, "recipe line 1: unknown out type 'q3_k'"},
        {"out Q3_K", 2, "recipe line 1: unknown out type 'Q3_K'"},
        {"name x\n\nbogus 1 2", 2, "recipe line 3: unknown directive 'bogus'"},
        {"\n   \n# only a comment\n\tout q9  # why", 2, "recipe line 4: unknown out type 'q9'"},
        {"name a\r\nout f16\r\nweird\r\n", 2, "recipe line 3: unknown directive 'weird'"},
        {"#name x", 2, "(no failure)"},
        // vertical tabs and form feeds are not trimmed: such a line holds an empty directive
        {"\v", 2, "recipe line 1: unknown directive ''"},
        {"name a\n \f\v\f # c", 2, "recipe line 2: unknown directive ''"},
        {"tensor *norm*", 2, "recipe line 1: missing method in: tensor *norm*"},
        {"default", 2, "recipe line 1: missing method in: default"},
        {"  layers 0-3   # nothing", 2, "recipe line 1: missing method in: layers 0-3"},
        {"default foo 1", 2, "recipe line 1: unknown method 'foo' in: default foo 1"},
        {"default Linear", 2, "recipe line 1: unknown method 'Linear' in: default Linear"},
        {"  tensor  x   foo  # c", 2, "recipe line 1: unknown method 'foo' in: tensor  x   foo"},
        {"stack 1", 2, "recipe line 1: stack slice needs src:a-b"},
        {"stack 0:0-3 1", 2, "recipe line 1: stack slice needs src:a-b"},
        {"stack 2:0", 2, "stack source index out of range"},
        {"stack -1:0", 2, "stack source index out of range"},
        {"stack 0:0 1:1", 1, "stack source index out of range"},
        {"default slerp", 1, "slerp / nearswap need at least 2 sources"},
        {"tensor x nearswap", 1, "slerp / nearswap need at least 2 sources"},
        {"layers 0-1 slerp 0.3", 1, "slerp / nearswap need at least 2 sources"},
        {"tensor x pick 3", 3, "pick index out of range in: tensor x pick 3"},
        {"layers 0-1 pick -1", 2, "pick index out of range in: layers 0-1 pick -1"},
        {"default pick 1 # base only", 1, "pick index out of range in: default pick 1"},
        // checked in order: the default, then layer rules, then tensor rules, then stack slices
        {"layers 0-1 pick 5\ndefault slerp", 1, "slerp / nearswap need at least 2 sources"},
        {"tensor a pick 9\nlayers 0-1 pick 8", 2, "pick index out of range in: layers 0-1 pick 8"},
        {"stack 5:0\ntensor a pick 7", 2, "pick index out of range in: tensor a pick 7"},
        // a line failure stops parsing before any validation
        {"default slerp\nout q3", 1, "recipe line 2: unknown out type 'q3'"},
    };
    for (const Case & c : cases) EXPECT_EQ(failure_of(c.text, c.sources), c.message) << c.text;
}

// Missing arguments and bad numbers carry the line prefix; the rest of their text is free.
TEST(Recipe, BadArgumentsFailTheirLine) {
    // Covers half-written ranges and slices, non-numeric words and numbers that do not fit: 1e99
    // exceeds a float and 99999999999999999999 exceeds 64 bits. "seed -1" must fail instead of
    // wrapping round to a huge unsigned value.
    const std::vector<std::string> texts = {
        "out", "seed", "seed x", "seed -1", "layers", "tensor", "layers 3- linear", "layers -3 linear",
        "layers a-b linear", "default slerp >0.5", "default slerp x", "default ties 0.5 1,x", "default pick one",
        "stack :0", "stack 0:", "stack 0:1-", "default slerp 1e99", "seed 99999999999999999999",
    };
    for (const std::string & t : texts) {
        const std::string msg = failure_of("name ok\n" + t, 2);
        // Searching backwards from position 0 can only match at the very start, which makes this a
        // prefix test. The "(no failure)" marker fails it too.
        EXPECT_EQ(msg.rfind("recipe line 2: ", 0), 0u) << t << " -> " << msg;
        // Some explanation has to follow the prefix.
        EXPECT_GT(msg.size(), std::string("recipe line 2: ").size()) << t;
    }
}

TEST(Recipe, DefaultsFollowTheSourceCount) {
    // An empty text is a valid recipe, so these are the values used when a directive is absent.
    const Recipe two = parse_recipe("", 2);
    EXPECT_EQ(two.name, "Cuvara Blend");
    EXPECT_EQ(two.output.tensor_type, GGML_TYPE_Q8_0);
    EXPECT_FALSE(two.output.keep);
    EXPECT_EQ(two.output.file_type, 7);
    EXPECT_EQ(two.seed, 42u);
    EXPECT_EQ(two.default_rule.method, METHOD_LINEAR);
    // No line produced this rule, so it has neither weights nor source text.
    EXPECT_TRUE(two.default_rule.weights.empty());
    EXPECT_TRUE(two.default_rule.text.empty());
    EXPECT_TRUE(two.layer_rules.empty());
    EXPECT_TRUE(two.tensor_rules.empty());
    EXPECT_TRUE(two.stack.empty());

    // With a single source the default becomes pick 0 instead of linear. A text of blank lines and
    // comments counts as empty.
    const Recipe one = parse_recipe("\n# nothing here\n", 1);
    EXPECT_EQ(one.default_rule.method, METHOD_PICK);
    EXPECT_EQ(one.default_rule.pick, 0);
    EXPECT_EQ(parse_recipe("", 3).default_rule.method, METHOD_LINEAR);
}

TEST(Recipe, Directives) {
    EXPECT_EQ(parse_recipe("out Q4_K", 2).output.tensor_type, GGML_TYPE_Q4_K);
    EXPECT_EQ(parse_recipe("out q4_k # smaller", 2).output.file_type, 15);
    // A repeated directive replaces the earlier value; the name and default lines below behave the
    // same way.
    EXPECT_EQ(parse_recipe("out f16\nout q6_k", 2).output.tensor_type, GGML_TYPE_Q6_K);
    // A # starts a comment even in the middle of a line, so a name cannot contain one.
    EXPECT_EQ(parse_recipe("name My # Blend", 2).name, "My");
    // Only the ends are trimmed; the two spaces between the words survive.
    EXPECT_EQ(parse_recipe("name   Two  words \t", 2).name, "Two  words");
    // A bare name directive sets an empty name; it does not fall back to the default one.
    EXPECT_EQ(parse_recipe("name", 2).name, "");
    EXPECT_EQ(parse_recipe("name a\nname b", 2).name, "b");
    EXPECT_EQ(parse_recipe("seed 123", 2).seed, 123u);
    EXPECT_EQ(parse_recipe("seed 18446744073709551615", 2).seed, std::numeric_limits<uint64_t>::max());
    // Leading digits are enough: the trailing x and the extra words are ignored, while "seed x"
    // with no digits fails.
    EXPECT_EQ(parse_recipe("seed 77x extra tokens", 2).seed, 77u);
    EXPECT_EQ(parse_recipe("default median\ndefault task", 2).default_rule.method, METHOD_TASK);

    // A single number stands for a range of one layer, so 4 becomes first 4 and last 4. The
    // backwards range 9-2 is stored as written, neither swapped nor rejected.
    const Recipe r = parse_recipe("layers 4 pick 1\nlayers 9-2 task\ntensor *.bias median", 2);
    ASSERT_EQ(r.layer_rules.size(), 2u);
    EXPECT_EQ(r.layer_rules[0].first, 4);
    EXPECT_EQ(r.layer_rules[0].last, 4);
    EXPECT_EQ(r.layer_rules[0].rule.pick, 1);
    EXPECT_EQ(r.layer_rules[1].first, 9);
    EXPECT_EQ(r.layer_rules[1].last, 2);
    ASSERT_EQ(r.tensor_rules.size(), 1u);
    EXPECT_EQ(r.tensor_rules[0].pattern, "*.bias");
    EXPECT_EQ(r.tensor_rules[0].rule.method, METHOD_MEDIAN);
    // The rule keeps its whole line, which validation messages can then quote.
    EXPECT_EQ(r.tensor_rules[0].rule.text, "tensor *.bias median");

    // Slices expand to one entry per layer and add up across lines. 0:0-1 gives two entries, 1:5
    // gives one, the backwards 0:3-2 and the bare stack line give none, and 1:7-7 gives one.
    const Recipe s = parse_recipe("stack 0:0-1 1:5 0:3-2\nstack\nstack 1:7-7", 2);
    // Copied into pairs so that the list can be compared in one step, order included.
    std::vector<std::pair<int, int>> slices;
    for (const StackSlice & sl : s.stack) slices.push_back({sl.source, sl.layer});
    EXPECT_EQ(slices, (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}, {1, 5}, {1, 7}}));
}

// Type words match in any mix of upper and lower case. The file type is a number separate from the
// tensor type, so both are checked.
TEST(Recipe, OutputTypes) {
    struct Case { const char * word; ggml_type type; bool keep; int32_t file_type; };
    const std::vector<Case> cases = {
        {"f32", GGML_TYPE_F32, false, 0},    {"F16", GGML_TYPE_F16, false, 1},   {"bf16", GGML_TYPE_BF16, false, 32},
        {"q8_0", GGML_TYPE_Q8_0, false, 7},  {"Q6_k", GGML_TYPE_Q6_K, false, 18}, {"q5_K", GGML_TYPE_Q5_K, false, 17},
        {"q5_0", GGML_TYPE_Q5_0, false, 8},  {"q4_k", GGML_TYPE_Q4_K, false, 15}, {"Q4_0", GGML_TYPE_Q4_0, false, 2},
    };
    for (const Case & c : cases) {
        const OutputType t = parse_output_type(c.word);
        EXPECT_EQ(t.tensor_type, c.type) << c.word;
        EXPECT_EQ(t.keep, c.keep) << c.word;
        EXPECT_EQ(t.file_type, c.file_type) << c.word;
    }
    // keep names no type of its own: the flag is set and the file type is -1.
    const OutputType keep = parse_output_type("KEEP");
    EXPECT_TRUE(keep.keep);
    EXPECT_EQ(keep.file_type, -1);
    // The word must match as a whole and is not trimmed here, so "f16 " fails although the same
    // word inside a recipe line may be followed by blanks.
    for (const char * bad : {"q3_k", "Q8", "", "f16 "}) {
        try {
            parse_output_type(bad);
            // Reached only if the call above did not throw.
            ADD_FAILURE() << bad;
        } catch (const FuseError & e) {
            // No line prefix at this level; the same failure coming through parse_recipe carries
            // one.
            EXPECT_EQ(std::string(e.what()), "unknown out type '" + std::string(bad) + "'");
        }
    }
}

TEST(Recipe, MethodSpecs) {
    struct Case {
        std::string line;
        MergeMethod method;
        // Holds the method's own default when the line gives no number: 0.5 for many of them, but
        // 1.0 for task, 0.8 for breadcrumbs, 0.4 for della and 0.001 for nearswap.
        float param;
        std::vector<float> weights;
        // Set by a > in either the parameter or the weight list; param and weights then hold the
        // start values.
        bool ramp;
    };
    // linear has no parameter, so its first argument is the weight list. slerp drops a weight list
    // and median ignores all its arguments. Empty list items are skipped, so "1,,2" gives two
    // weights, and 0.5x is read as 0.5.
    const std::vector<Case> cases = {
        {"default linear", METHOD_LINEAR, 0.5f, {}, false},
        {"default linear 0.5", METHOD_LINEAR, 0.5f, {0.5f}, false},
        {"default linear 1,,2", METHOD_LINEAR, 0.5f, {1.0f, 2.0f}, false},
        {"default linear ,3,", METHOD_LINEAR, 0.5f, {3.0f}, false},
        {"default slerp", METHOD_SLERP, 0.5f, {}, false},
        {"default slerp 0.3 9,9", METHOD_SLERP, 0.3f, {}, false},
        {"default ties", METHOD_TIES, 0.5f, {}, false},
        {"default ties 0.7 1,0", METHOD_TIES, 0.7f, {1.0f, 0.0f}, false},
        {"default dare", METHOD_DARE, 0.5f, {}, false},
        {"default chaos", METHOD_CHAOS, 0.5f, {}, false},
        {"default task", METHOD_TASK, 1.0f, {}, false},
        {"default task 0.6 0.2,0.8", METHOD_TASK, 0.6f, {0.2f, 0.8f}, false},
        {"default breadcrumbs", METHOD_BREADCRUMBS, 0.8f, {}, false},
        {"default della", METHOD_DELLA, 0.4f, {}, false},
        {"default median", METHOD_MEDIAN, 0.5f, {}, false},
        {"default median 0.1 1,2", METHOD_MEDIAN, 0.5f, {}, false},
        {"default nearswap", METHOD_NEARSWAP, 0.001f, {}, false},
        {"default nearswap 0.5x", METHOD_NEARSWAP, 0.5f, {}, false},
        {"default slerp 0.2>0.8", METHOD_SLERP, 0.2f, {}, true},
        {"default ties 0.5 1,1>0,0", METHOD_TIES, 0.5f, {1.0f, 1.0f}, true},
        {"default linear 1>0,1,1", METHOD_LINEAR, 0.5f, {1.0f}, true},
    };
    for (const Case & c : cases) {
        const MergeRule r = parse_recipe(c.line, 2).default_rule;
        EXPECT_EQ(r.method, c.method) << c.line;
        EXPECT_FLOAT_EQ(r.param, c.param) << c.line;
        EXPECT_EQ(r.weights, c.weights) << c.line;
        EXPECT_EQ(r.ramp, c.ramp) << c.line;
        EXPECT_EQ(r.text, c.line) << c.line;
    }
    // Only the first two parts of a ramp count, so the end is 0.8 and the 0.9 is ignored.
    const MergeRule ramp = parse_recipe("default slerp 0.2>0.8>0.9", 2).default_rule;
    EXPECT_FLOAT_EQ(ramp.param_end, 0.8f);
    // The ramp is in the weights alone, so the parameter's end value stays 0. That matters when
    // the ramp is resolved, because the parameter then falls as well.
    const MergeRule wr = parse_recipe("default ties 0.5 1,1>0,,0", 2).default_rule;
    EXPECT_EQ(wr.weights_end, (std::vector<float>{0.0f, 0.0f}));
    EXPECT_FLOAT_EQ(wr.param_end, 0.0f);
    EXPECT_EQ(parse_recipe("default pick 1", 2).default_rule.pick, 1);
    EXPECT_EQ(parse_recipe("default pick", 2).default_rule.pick, 0);

    // the method keyword at position k, its arguments at k+1 and k+2
    const MergeRule direct = parse_merge_rule({"x", "y", "dare", "0.2", "3,4"}, 2, "x y dare 0.2 3,4");
    // Words before the given position are not interpreted, so the same function can serve default,
    // layers and tensor lines.
    EXPECT_EQ(direct.method, METHOD_DARE);
    EXPECT_FLOAT_EQ(direct.param, 0.2f);
    EXPECT_EQ(direct.weights, (std::vector<float>{3.0f, 4.0f}));
    EXPECT_EQ(direct.text, "x y dare 0.2 3,4");
}

// The table is indexed by enum value, so its order must follow the enum. A new method needs an
// entry in the table and one in the name list here, at the same position.
TEST(Recipe, MethodTableMatchesTheEnum) {
    // Stops the test on a size mismatch, before the loop indexes the table.
    ASSERT_EQ(kMethods.size(), size_t(METHOD_COUNT));
    const char * names[] = {"linear", "slerp", "ties", "dare", "pick", "chaos",
                            "task", "breadcrumbs", "della", "median", "nearswap"};
    for (int m = 0; m < METHOD_COUNT; ++m) {
        EXPECT_STREQ(kMethods[m].keyword, names[m]);
        EXPECT_EQ(parse_merge_rule({names[m]}, 0, names[m]).method, MergeMethod(m));
    }
}

// Chains selection and interpolation. The span has to come from select_rule, because where a ramp
// starts and ends depends on which kind of rule was chosen. Layer -1 stands for a tensor outside
// the blocks.
float param_at(const Recipe & r, const std::string & tensor, int layer, int n_layers) {
    const SelectedRule s = select_rule(r, tensor, layer, n_layers);
    return resolve_ramp(s.rule, layer, s.first, s.last).param;
}

TEST(Recipe, LaterRulesWinAndTensorRulesBeatLayerRules) {
    // Both patterns match attn_q, so the later line decides. The reversed recipe below shows that
    // order counts and not how specific a pattern is.
    const Recipe a = parse_recipe("tensor *attn* linear\ntensor *attn_q* pick 1", 2);
    EXPECT_EQ(select_rule(a, "blk.0.attn_q.weight", 0, 4).rule.method, METHOD_PICK);
    EXPECT_EQ(select_rule(a, "blk.0.attn_q.weight", 0, 4).rule.pick, 1);
    EXPECT_EQ(select_rule(a, "blk.0.attn_k.weight", 0, 4).rule.method, METHOD_LINEAR);
    const Recipe b = parse_recipe("tensor *attn_q* pick 1\ntensor *attn* linear", 2);
    EXPECT_EQ(select_rule(b, "blk.0.attn_q.weight", 0, 4).rule.method, METHOD_LINEAR);
    EXPECT_EQ(select_rule(b, "blk.0.attn_k.weight", 0, 4).rule.method, METHOD_LINEAR);

    // The tensor rule comes first in the text yet still beats both layer rules for ffn tensors.
    // Among the layer rules the later one wins, so layer 2 gets dare and layer 1 keeps task.
    const Recipe c = parse_recipe("tensor *ffn* median\nlayers 0-3 task\nlayers 2-2 dare", 2);
    EXPECT_EQ(select_rule(c, "blk.2.ffn_up.weight", 2, 4).rule.method, METHOD_MEDIAN);
    EXPECT_EQ(select_rule(c, "blk.2.attn_q.weight", 2, 4).rule.method, METHOD_DARE);
    EXPECT_EQ(select_rule(c, "blk.1.attn_q.weight", 1, 4).rule.method, METHOD_TASK);
    const SelectedRule layer_rule = select_rule(c, "blk.1.attn_q.weight", 1, 4);
    // For a layer rule the span is the range written on its line.
    EXPECT_EQ(layer_rule.first, 0);
    EXPECT_EQ(layer_rule.last, 3);
    // outside the blocks only tensor rules and the default apply
    EXPECT_EQ(select_rule(c, "token_embd.weight", -1, 4).rule.method, METHOD_LINEAR);
    const SelectedRule tensor_rule = select_rule(c, "blk.1.ffn_up.weight", 1, 4);
    // A tensor rule has no range of its own, so its span is the whole model: layers 0 to 3 of 4.
    EXPECT_EQ(tensor_rule.first, 0);
    EXPECT_EQ(tensor_rule.last, 3);
}

TEST(Recipe, Ramps) {
    const Recipe r = parse_recipe("layers 0-9 slerp 0.2>0.8", 2);
    EXPECT_FLOAT_EQ(param_at(r, "blk.0.attn_q.weight", 0, 32), 0.2f);
    EXPECT_FLOAT_EQ(param_at(r, "blk.9.attn_q.weight", 9, 32), 0.8f);
    // The fraction is (layer - first) / (last - first), here 5/9, which gives about 0.533. The
    // model's 32 layers play no part.
    EXPECT_FLOAT_EQ(param_at(r, "blk.5.attn_q.weight", 5, 32), 0.2f + 0.6f * 5.0f / 9.0f);
    // Layer 12 lies outside 0-9 and falls back to the implicit linear default.
    EXPECT_EQ(select_rule(r, "blk.12.attn_q.weight", 12, 32).rule.method, METHOD_LINEAR);

    // the midpoint outside the blocks and over a one-layer range
    const Recipe d = parse_recipe("default slerp 0.2>0.6\nlayers 3-3 ties 0.1>0.3", 2);
    // A tensor with no layer has no position on the ramp, so it takes the middle of 0.2 and 0.6.
    EXPECT_FLOAT_EQ(param_at(d, "output.weight", -1, 8), 0.4f);
    // First and last are equal here, so the fraction would divide by zero; the midpoint 0.2 is
    // used instead.
    EXPECT_FLOAT_EQ(param_at(d, "blk.3.ffn_up.weight", 3, 8), 0.2f);
    // The default rule spans layers 0 to 7, so layer 7 reaches the end value.
    EXPECT_FLOAT_EQ(param_at(d, "blk.7.ffn_up.weight", 7, 8), 0.6f);

    // a weights ramp moves the parameter towards its end value 0 as well
    const MergeRule t = parse_recipe("default ties 0.5 1,1>0,0", 2).default_rule;
    const MergeRule first = resolve_ramp(t, 0, 0, 10);
    EXPECT_FLOAT_EQ(first.param, 0.5f);
    EXPECT_EQ(first.weights, (std::vector<float>{1.0f, 1.0f}));
    // Halfway along, 0.5 moving to 0 gives 0.25 and each weight moving from 1 to 0 gives 0.5.
    const MergeRule mid = resolve_ramp(t, 5, 0, 10);
    EXPECT_FLOAT_EQ(mid.param, 0.25f);
    EXPECT_EQ(mid.weights, (std::vector<float>{0.5f, 0.5f}));
    const MergeRule last = resolve_ramp(t, 10, 0, 10);
    EXPECT_FLOAT_EQ(last.param, 0.0f);
    EXPECT_EQ(last.weights, (std::vector<float>{0.0f, 0.0f}));
    // positions past the range clamp to its ends
    EXPECT_FLOAT_EQ(resolve_ramp(t, 20, 0, 10).param, 0.0f);

    // lists of different lengths: the missing entries count as 0
    const MergeRule l = resolve_ramp(parse_recipe("default linear 1>0,1,1", 2).default_rule, 1, 0, 4);
    // At a quarter of the way the start {1} counts as {1,0,0} and moves towards {0,1,1}, giving
    // 0.75, 0.25 and 0.25. These values are exact in binary, so comparing the vectors with ==
    // works.
    EXPECT_EQ(l.weights, (std::vector<float>{0.75f, 0.25f, 0.25f}));

    // without a ramp the rule is used as it is
    const MergeRule plain = parse_recipe("default ties 0.7 1,0", 2).default_rule;
    const MergeRule same = resolve_ramp(plain, 3, 0, 10);
    EXPECT_FLOAT_EQ(same.param, 0.7f);
    EXPECT_EQ(same.weights, plain.weights);
}

// Combines the precedence and ramp rules in one recipe, with a default ramp, a layer rule and a
// tensor rule that compete for the same tensors.
TEST(Recipe, WholeRecipeSunset) {
    const Recipe r = parse_recipe(
        "name Sunset\n"
        "out q4_k\n"
        "default slerp 0.3>0.7\n"
        "layers 0-3 pick 0\n"
        "tensor *norm* linear\n",
        2);
    EXPECT_EQ(r.name, "Sunset");
    EXPECT_EQ(r.output.tensor_type, GGML_TYPE_Q4_K);
    EXPECT_EQ(r.output.file_type, 15);

    const SelectedRule q = select_rule(r, "blk.2.attn_q.weight", 2, 32);
    EXPECT_EQ(q.rule.method, METHOD_PICK);
    EXPECT_EQ(q.rule.pick, 0);

    const SelectedRule up = select_rule(r, "blk.10.ffn_up.weight", 10, 32);
    EXPECT_EQ(up.rule.method, METHOD_SLERP);
    // No layer rule covers layer 10, so the default ramp runs over layers 0 to 31 and gives 0.3 +
    // 0.4 * 10/31, about 0.429.
    EXPECT_FLOAT_EQ(resolve_ramp(up.rule, 10, up.first, up.last).param, 0.3f + 0.4f * (10.0f / 31.0f));

    // Layer 2 also falls under the pick rule, but the tensor rule takes precedence. The next check
    // shows it applies outside the blocks as well.
    EXPECT_EQ(select_rule(r, "blk.2.attn_norm.weight", 2, 32).rule.method, METHOD_LINEAR);
    EXPECT_EQ(select_rule(r, "output_norm.weight", -1, 32).rule.method, METHOD_LINEAR);

    const SelectedRule embd = select_rule(r, "token_embd.weight", -1, 32);
    EXPECT_EQ(embd.rule.method, METHOD_SLERP);
    // No pattern matches token_embd and it has no layer, so it gets the default ramp at its
    // midpoint.
    EXPECT_FLOAT_EQ(resolve_ramp(embd.rule, -1, embd.first, embd.last).param, 0.5f);
}

// A pattern must cover the whole name. A star takes any run of characters including none, a
// question mark takes exactly one, and the rest, dots included, must match literally and in the
// same case.
TEST(Recipe, PatternMatching) {
    struct Case { const char * pattern; const char * name; bool match; };
    // In "blk.?.ffn*" against blk.12 the question mark takes the 1 and the dot then meets the 2,
    // so it fails. "a*b*c" rejects aXbYcZ because the Z is left over. The row with many stars has
    // no b to find, so a matcher that tried every way of splitting the run would take extremely
    // long.
    const std::vector<Case> cases = {
        {"*norm*", "output_norm.weight", true},
        {"*norm*", "blk.3.attn_norm.weight", true},
        {"*norm*", "blk.3.attn_q.weight", false},
        {"blk.?.ffn*", "blk.7.ffn_up.weight", true},
        {"blk.?.ffn*", "blk.12.ffn_up.weight", false},
        {"Output*", "output.weight", false},
        {"output*", "output.weight", true},
        {"output*", "output_norm.weight", true},
        {"token_embd*", "token_embd.weight", true},
        {"*attn_q*", "blk.0.attn_q.weight", true},
        {"*attn_q*", "blk.0.attn_qkv.weight", true},
        {"*.bias", "blk.0.attn_q.bias", true},
        {"*.bias", "blk.0.attn_q.bias.x", false},
        {"*", "", true},
        {"", "", true},
        {"", "a", false},
        {"?", "", false},
        {"a*b*c", "abc", true},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYcZ", false},
        {"**x", "yyx", true},
        {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        {"blk.1?.*", "blk.12.ffn_up.weight", true},
        {"exact.weight", "exact.weight", true},
        {"exact.weight", "exact.weights", false},
    };
    for (const Case & c : cases) EXPECT_EQ(glob_match(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
}

}  // namespace
