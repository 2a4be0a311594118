// The recipe language: turns recipe text into a validated Recipe, picks the rule for each tensor and resolves
// ramps for a layer. Reads only its arguments: never touches files, tensors or global state other than the two
// read-only tables (the output types here, the methods beside their kernels). Every failure is a FuseError carrying the user's message.
#include "recipe.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace cuvara {

namespace {

// Stack slices one recipe may declare in all: far beyond any model's depth, small enough that a typo such as
// "0:0-2000000000" fails instead of exhausting memory.
constexpr int64_t kMaxStackSlices = 1 << 16;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

std::vector<std::string> split_tokens(std::string_view s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_space(s[i])) ++i;
        size_t j = i;
        while (j < s.size() && !is_space(s[j])) ++j;
        if (j > i) out.emplace_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// Numbers read the longest number at the start of the text and ignore the rest ("0.5x" is 0.5).
float read_float(std::string_view text) {
    std::string_view s = text;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    float v = 0.0f;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) throw FuseError("number out of range: '" + std::string(text) + "'");
    if (ec != std::errc() || ptr == s.data()) throw FuseError("not a number: '" + std::string(text) + "'");
    return v;
}

// Reads decimal digits and stops at the first other character, so "12abc" is 12. A minus sign is
// accepted for signed types alone: a seed of -1 is "not a number".
template <typename Int>
Int read_int(std::string_view text) {
    std::string_view s = text;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    Int v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    if (ec == std::errc::result_out_of_range) throw FuseError("number out of range: '" + std::string(text) + "'");
    if (ec != std::errc() || ptr == s.data()) throw FuseError("not a number: '" + std::string(text) + "'");
    return v;
}

// A comma-separated list of numbers; empty items are skipped ("1,,2" is 1, 2).
std::vector<float> read_float_list(std::string_view text) {
    std::vector<float> out;
    size_t i = 0;
    while (i <= text.size()) {
        size_t j = text.find(',', i);
        if (j == std::string_view::npos) j = text.size();
        // A skipped item leaves no gap: in "1,,2" the 2 becomes the second weight, not the third.
        if (j > i) out.push_back(read_float(text.substr(i, j - i)));
        i = j + 1;
    }
    return out;
}

// "a-b" or "a": the text before the first "-" and the text after it.
std::pair<int32_t, int32_t> read_range(std::string_view text) {
    // Splits at the first dash, so a leading minus leaves nothing before it and fails as not a
    // number. The order of the bounds is not checked: "5-3" gives a layer rule that matches
    // nothing and a stack slice that adds nothing.
    size_t dash = text.find('-');
    if (dash == std::string_view::npos) {
        int32_t v = read_int<int32_t>(text);
        return {v, v};
    }
    return {read_int<int32_t>(text.substr(0, dash)), read_int<int32_t>(text.substr(dash + 1))};
}

// "0.2>0.8" sets param to 0.2, param_end to 0.8 and the ramp flag, which resolve_ramp later turns
// into one value per layer; without ">" the whole token is param.
void read_param_token(std::string_view tok, MergeRule & rule) {
    size_t gt = tok.find('>');
    rule.param = read_float(tok.substr(0, gt));
    if (gt != std::string_view::npos) {
        rule.param_end = read_float(tok.substr(gt + 1));
        rule.ramp = true;
    }
}

void read_weights_token(std::string_view tok, MergeRule & rule) {
    size_t gt = tok.find('>');
    rule.weights = read_float_list(tok.substr(0, gt));
    if (gt != std::string_view::npos) {
        rule.weights_end = read_float_list(tok.substr(gt + 1));
        rule.ramp = true;
    }
}

const std::string & argument(const std::vector<std::string> & tokens, size_t i) {
    if (i >= tokens.size()) throw FuseError("'" + tokens[0] + "' needs an argument");
    return tokens[i];
}

// "slerp / nearswap need at least 2 sources": every method that needs `n` sources, in table order.
std::string too_few_sources(int32_t n) {
    std::string names;
    for (const MethodInfo & m : kMethods)
        if (m.min_sources == n) names += std::string(names.empty() ? "" : " / ") + m.keyword;
    return names + " need at least " + std::to_string(n) + " sources";
}

// Runs after the whole text is parsed, and also on rules that no tensor may ever select. Indexing
// kMethods by the method relies on the table and the enum sharing one order.
void check_rule(const MergeRule & rule, int n_sources) {
    const int32_t needed = kMethods[size_t(rule.method)].min_sources;
    if (n_sources < needed) throw FuseError(too_few_sources(needed));
    if (rule.method == METHOD_PICK && (rule.pick < 0 || rule.pick >= n_sources))
        throw FuseError("pick index out of range in: " + rule.text);
}

// The first token picks the directive, matched with its case. A repeated name, out, seed or
// default replaces the earlier one, while layers, tensor and stack lines add to their lists in
// written order, which select_rule relies on.
void parse_line(const std::vector<std::string> & tokens, std::string_view line, Recipe & recipe) {
    const std::string & directive = tokens[0];
    if (directive == "name") {
        recipe.name = std::string(trim(line.substr(4)));
    } else if (directive == "out") {
        recipe.output = parse_output_type(argument(tokens, 1));
    } else if (directive == "seed") {
        recipe.seed = read_int<uint64_t>(argument(tokens, 1));
    } else if (directive == "default") {
        recipe.default_rule = parse_merge_rule(tokens, 1, line);
    } else if (directive == "layers") {
        auto [first, last] = read_range(argument(tokens, 1));
        recipe.layer_rules.push_back({first, last, parse_merge_rule(tokens, 2, line)});
    } else if (directive == "tensor") {
        const std::string & pattern = argument(tokens, 1);
        recipe.tensor_rules.push_back({pattern, parse_merge_rule(tokens, 2, line)});
    } else if (directive == "stack") {
        for (size_t i = 1; i < tokens.size(); ++i) {
            std::string_view tok = tokens[i];
            size_t colon = tok.find(':');
            if (colon == std::string_view::npos) throw FuseError("stack slice needs src:a-b");
            int32_t source = read_int<int32_t>(tok.substr(0, colon));
            auto [first, last] = read_range(tok.substr(colon + 1));
            // Compares with the room left before anything is added: with 65000 slices present, 536
            // more fit. The 64-bit arithmetic keeps a range with extreme bounds from overflowing.
            if (int64_t(last) - first + 1 > kMaxStackSlices - int64_t(recipe.stack.size()))
                throw FuseError("stack has more than " + std::to_string(kMaxStackSlices) + " slices");
            for (int64_t layer = first; layer <= last; ++layer)
                recipe.stack.push_back({source, int32_t(layer)});
        }
    } else {
        throw FuseError("unknown directive '" + directive + "'");
    }
}

}  // namespace

// Each row takes its keyword by position from kOutputTypeKeywords, so a change of order there must
// be matched here, or a word would select another type. keep names no type of its own:
// GGML_TYPE_COUNT is not a storable type.
const std::array<OutputTypeInfo, kOutputTypeKeywords.size()> kOutputTypes = {{
    {kOutputTypeKeywords[0], {GGML_TYPE_F32, false, 0}},     // f32
    {kOutputTypeKeywords[1], {GGML_TYPE_F16, false, 1}},     // f16
    {kOutputTypeKeywords[2], {GGML_TYPE_BF16, false, 32}},   // bf16
    {kOutputTypeKeywords[3], {GGML_TYPE_Q8_0, false, 7}},    // q8_0
    {kOutputTypeKeywords[4], {GGML_TYPE_Q6_K, false, 18}},   // q6_k
    {kOutputTypeKeywords[5], {GGML_TYPE_Q5_K, false, 17}},   // q5_k
    {kOutputTypeKeywords[6], {GGML_TYPE_Q5_0, false, 8}},    // q5_0
    {kOutputTypeKeywords[7], {GGML_TYPE_Q4_K, false, 15}},   // q4_k
    {kOutputTypeKeywords[8], {GGML_TYPE_Q4_0, false, 2}},    // q4_0
    {kOutputTypeKeywords[9], {GGML_TYPE_COUNT, true, -1}},   // keep
}};

// Ignores case, unlike directives and methods: "Q8_0" finds q8_0.
OutputType parse_output_type(std::string_view word) {
    std::string lower(word);
    for (char & c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (const OutputTypeInfo & row : kOutputTypes)
        if (lower == row.keyword) return row.type;
    throw FuseError("unknown out type '" + std::string(word) + "'");
}

// k is the position of the method word: 1 on a default line, 2 on layers and tensor lines, where
// the range or pattern comes first. The method's table entry says which of the next tokens are its
// parameter and its weights; further tokens are ignored.
MergeRule parse_merge_rule(const std::vector<std::string> & tokens, size_t k, std::string_view line) {
    if (k >= tokens.size()) throw FuseError("missing method in: " + std::string(line));
    MergeRule rule;
    rule.text = std::string(line);
    const std::string & keyword = tokens[k];
    const MethodInfo * info = nullptr;
    for (size_t m = 0; m < kMethods.size(); ++m) {
        if (keyword == kMethods[m].keyword) {
            info = &kMethods[m];
            rule.method = MergeMethod(m);
            break;
        }
    }
    if (!info) throw FuseError("unknown method '" + keyword + "' in: " + std::string(line));

    // Slots count from the method word: on a layers line, where k is 2, the first slot is
    // tokens[3] and the other tokens[4]. Null means that the method has no such argument or that
    // the line leaves it out.
    auto token_at = [&](ArgSlot slot) -> const std::string * {
        size_t i = slot == ArgSlot::first ? k + 1 : k + 2;
        return slot != ArgSlot::none && i < tokens.size() ? &tokens[i] : nullptr;
    };
    if (rule.method == METHOD_PICK) {
        // pick's first argument is a source index, not a parameter
        const std::string * tok = token_at(info->param_slot);
        // A missing index means the base. Returning here keeps the default parameter and the
        // weights out of a pick rule.
        rule.pick = tok ? read_int<int32_t>(*tok) : 0;
        return rule;
    }
    if (info->param_slot != ArgSlot::none) {
        if (const std::string * tok = token_at(info->param_slot)) read_param_token(*tok, rule);
        else rule.param = info->default_param;
    }
    if (const std::string * tok = token_at(info->weights_slot)) read_weights_token(*tok, rule);
    return rule;
}

Recipe parse_recipe(std::string_view text, int n_sources) {
    Recipe recipe;
    // With a single source there is nothing to merge, so the starting default is pick; a default
    // line still replaces it.
    if (n_sources == 1) recipe.default_rule.method = METHOD_PICK;

    int line_no = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view raw = text.substr(pos, nl - pos);
        pos = nl + 1;
        ++line_no;
        std::string_view line = trim(raw.substr(0, raw.find('#')));
        if (line.empty()) continue;
        std::vector<std::string> tokens = split_tokens(line);
        // a line of vertical tabs or form feeds survives the trim but holds no token: an empty directive
        if (tokens.empty()) tokens.emplace_back();
        // Adds the line number to whatever went wrong. Empty and comment lines count too, so the
        // number is the one a text editor shows.
        try {
            parse_line(tokens, line, recipe);
        } catch (const std::exception & e) {
            throw FuseError("recipe line " + std::to_string(line_no) + ": " + e.what());
        }
    }

    // Checked once all lines are read, so a default that a later line replaced is not judged;
    // these messages carry no line number.
    check_rule(recipe.default_rule, n_sources);
    for (const LayerRule & r : recipe.layer_rules) check_rule(r.rule, n_sources);
    for (const TensorRule & r : recipe.tensor_rules) check_rule(r.rule, n_sources);
    for (const StackSlice & s : recipe.stack)
        if (s.source < 0 || s.source >= n_sources) throw FuseError("stack source index out of range");
    return recipe;
}

// Tensor rules come before layer rules, and those before the default; within each list the search
// runs backwards, so the later line wins. The bounds returned are the ramp's span: with layers
// 0-31 followed by layers 8-15, layer 10 gets the second rule and ramps over 8 to 15, while tensor
// and default rules ramp over the whole output.
SelectedRule select_rule(const Recipe & recipe, std::string_view tensor_name, int layer, int n_layers_out) {
    for (auto it = recipe.tensor_rules.rbegin(); it != recipe.tensor_rules.rend(); ++it)
        if (glob_match(it->pattern, tensor_name)) return {it->rule, 0, n_layers_out - 1};
    if (layer >= 0) {
        for (auto it = recipe.layer_rules.rbegin(); it != recipe.layer_rules.rend(); ++it)
            if (it->first <= layer && layer <= it->last) return {it->rule, it->first, it->last};
    }
    return {recipe.default_rule, 0, n_layers_out - 1};
}

MergeRule resolve_ramp(const MergeRule & rule, int layer, int first, int last) {
    MergeRule out = rule;
    if (!rule.ramp) return out;
    // The midpoint serves where there is no position to measure: a tensor without a layer, or a
    // span of one layer.
    float e = 0.5f;
    if (first < last && layer >= 0) {
        // Layer 1 in a span of 0 to 4 gives 0.25, so "0.2>0.6" becomes 0.3. The clamp holds a
        // layer outside the span at the nearer end's value.
        e = float(int64_t(layer) - first) / float(int64_t(last) - first);
        e = std::clamp(e, 0.0f, 1.0f);
    }
    out.param = rule.param + (rule.param_end - rule.param) * e;
    if (!rule.weights_end.empty()) {
        // The shorter list is filled up with 0: "1>0.5,0.5" halfway gives 0.75 and 0.25.
        size_t n = std::max(rule.weights.size(), rule.weights_end.size());
        out.weights.assign(n, 0.0f);
        for (size_t i = 0; i < n; ++i) {
            float w = i < rule.weights.size() ? rule.weights[i] : 0.0f;
            float we = i < rule.weights_end.size() ? rule.weights_end[i] : 0.0f;
            out.weights[i] = w + (we - w) * e;
        }
    }
    return out;
}

// "*" takes the shortest run first and grows only when the rest fails; remembering just the last "*" is
// enough for a whole-string match and keeps the work at (pattern length x name length) at worst.
bool glob_match(std::string_view pattern, std::string_view name) {
    // star is the position of the last "*" and resume the place in the name where its run ends at
    // present. For "*ab" on "aab" the first a matches, then b fails against the second a, so the
    // run grows to one character and "ab" matches the rest.
    size_t p = 0, n = 0;
    size_t star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // True when nothing but stars was left over; any other leftover needs characters the name no
    // longer has.
    return p == pattern.size();
}

}  // namespace cuvara
