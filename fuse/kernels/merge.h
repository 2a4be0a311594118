// Merge kernels: the eleven methods that turn the decoded rows of the participants into merged rows, then
// encode them. Knows nothing of files, names or layers; every random choice is seeded from the tensor seed
// and global row numbers, so a row's result never depends on how a chunk was split over threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ggml.h"
#include "pipeline/recipe.h"
#include "random.h"

namespace cuvara {

// Shared read-only by the row-range tasks of one chunk; each task writes only its own rows of merged and
// out_bytes.
struct KernelContext {
    std::vector<const float *> participants;  // participant 0 is the base; ne0 floats per row
    int64_t ne0 = 0;
    const MergeRule * rule = nullptr;         // resolved: method, weights (one per participant), param, pick
    uint64_t tensor_seed = 0;
    int64_t chunk_start = 0;                  // global index of the chunk's row 0
    float * merged = nullptr;                 // ne0 floats per row
    ggml_type out_type = GGML_TYPE_F32;       // the output tensor's stored type
    uint8_t * out_bytes = nullptr;            // row_size bytes per row
    size_t row_size = 0;
};

// Merges rows [first, end) of the chunk into merged, then encodes exactly those rows into out_bytes. pick
// encodes straight from its participant's rows and leaves merged alone.
void merge_rows(const KernelContext & ctx, int64_t first, int64_t end);

// A single-precision gamma variate with the given shape and scale 1, driven by the generator
// (Marsaglia and Tsang's method; shapes below 1 are boosted by one and scaled by u^(1/shape)).
float gamma_variate(Mt64 & gen, float shape);

}  // namespace cuvara
