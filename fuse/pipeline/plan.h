// The fusion plan: one TensorJob per output tensor, the tensor seed, and the split of a chunk's rows over
// worker threads. Pure planning: reads the sources' metadata, never their tensor bytes, and writes nothing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ggml.h"
#include "pipeline/recipe.h"
#include "pipeline/sources.h"

namespace cuvara {

struct TensorJob {
    std::string name;                    // output tensor name
    int32_t n_dims = 1;
    std::array<int64_t, 4> ne = {1, 1, 1, 1};
    ggml_type out_type = GGML_TYPE_F32;
    ggml_type planned_type = GGML_TYPE_F32;  // stored type of the tensor the job was planned from
    std::vector<int64_t> source_tensor;  // one per source: tensor index or -1
    MergeRule rule;                      // selected and resolved for this tensor's block
    bool fallback = false;
    int32_t stack_source = -1;           // the one source of a stack tensor; -1 for a normal tensor
};

// Plans every output tensor in output order.
std::vector<TensorJob> plan_jobs(const SourceList & sources, const Recipe & recipe, int32_t n_layers_out);

// 64-bit FNV-1a of the name's bytes (offset basis 0xcbf29ce484222325, prime 0x100000001b3): fixed on every
// build and platform, so a recipe seed always gives the same tensor seeds.
uint64_t name_hash(const std::string & name);

// seed_t = mix(recipe seed xor mix(name_hash(name))).
uint64_t tensor_seed(uint64_t recipe_seed, const std::string & name);

// Runs fn(first, end) over [0, n) on min(n, threads) consecutive ranges of ceil(n / t) rows at once: the first on
// the calling thread, the others on threads kept from one split to the next (threads of its own while another
// split holds those), and returns when all have ended. The first failure of any task is raised on the calling
// thread after every task has finished.
void split_rows(int64_t n, int32_t threads, const std::function<void(int64_t, int64_t)> & fn);

}  // namespace cuvara
