// The recipe language: the parsed form of a fusion script, the method and output-type tables that parsing,
// validation, help text and dispatch all read, and rule selection per tensor. Pure functions of the text
// and the source count: never touches files or tensors.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ggml.h"
#include "pipeline/output_types.h"

namespace cuvara {

// A failure inside a fusion or a parse: one message for the user, caught once at the boundary of `fuse`.
class FuseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum MergeMethod : int32_t {
    METHOD_LINEAR = 0,
    METHOD_SLERP = 1,
    METHOD_TIES = 2,
    METHOD_DARE = 3,
    METHOD_PICK = 4,
    METHOD_CHAOS = 5,
    METHOD_TASK = 6,
    METHOD_BREADCRUMBS = 7,
    METHOD_DELLA = 8,
    METHOD_MEDIAN = 9,
    METHOD_NEARSWAP = 10,
    METHOD_COUNT
};

// Where a method takes its parameter and its weights from in a rule's argument tokens.
enum class ArgSlot : uint8_t { none, first, second };

struct KernelContext;
// Merges rows [first, end) of a chunk into the context's merged rows; returns the rows to encode.
using Kernel = const float * (*)(const KernelContext & ctx, int64_t first, int64_t end);

struct MethodInfo {
    const char * keyword;
    ArgSlot param_slot;     // pick's first argument is its source index (see `pick` below)
    bool has_default;       // false: no parameter (linear, pick, median)
    float default_param;
    ArgSlot weights_slot;
    int32_t min_sources;    // a recipe naming it with fewer sources is refused; fewer participants keep the base
    Kernel kernel;
};

// One row per MergeMethod, indexed by its value, read by parsing, validation, help text and dispatch alike.
// Defined beside the kernels (kernels/merge.cpp).
extern const std::array<MethodInfo, METHOD_COUNT> kMethods;

struct MergeRule {
    MergeMethod method = METHOD_LINEAR;
    std::vector<float> weights;      // weight i belongs to source i; empty when none given
    float param = 0.5f;              // start value when ramped
    std::vector<float> weights_end;  // end values of a weights ramp; empty when none
    float param_end = 0.0f;          // end value of a parameter ramp; 0 when none
    bool ramp = false;
    int32_t pick = 0;
    std::string text;                // the declaring line, comment removed and trimmed; empty for the default
};

struct OutputType {
    ggml_type tensor_type = GGML_TYPE_Q8_0;  // GGML_TYPE_COUNT (no type) when keep is true
    bool keep = false;               // every tensor keeps its own type
    int32_t file_type = 7;           // general.file_type; -1: not written
};

struct OutputTypeInfo {
    const char * keyword;
    OutputType type;
};

// One row per keyword of kOutputTypeKeywords, in its order.
extern const std::array<OutputTypeInfo, kOutputTypeKeywords.size()> kOutputTypes;

struct LayerRule {
    int32_t first = 0;
    int32_t last = 0;
    MergeRule rule;
};

struct TensorRule {
    std::string pattern;
    MergeRule rule;
};

struct StackSlice {
    int32_t source = 0;
    int32_t layer = 0;
};

struct Recipe {
    std::string name = "Cuvara Blend";
    OutputType output;               // q8_0
    uint64_t seed = 42;
    MergeRule default_rule;          // linear (2+ sources) or pick 0 (1 source)
    std::vector<LayerRule> layer_rules;
    std::vector<TensorRule> tensor_rules;
    std::vector<StackSlice> stack;   // non-empty: stack mode, slice k becomes output block k
};

// The rule that applies to one tensor, with the layer range its ramp runs over.
struct SelectedRule {
    MergeRule rule;
    int32_t first = 0;
    int32_t last = 0;
};

Recipe parse_recipe(std::string_view text, int n_sources);
OutputType parse_output_type(std::string_view word);
MergeRule parse_merge_rule(const std::vector<std::string> & tokens, size_t k, std::string_view line);
SelectedRule select_rule(const Recipe & recipe, std::string_view tensor_name, int layer, int n_layers_out);
MergeRule resolve_ramp(const MergeRule & rule, int layer, int first, int last);
bool glob_match(std::string_view pattern, std::string_view name);

}  // namespace cuvara
