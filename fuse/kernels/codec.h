// Tensor codec: rows of any stored ggml type to 32-bit floats, and merged float rows to the output type.
// Works on contiguous row ranges so that a chunk can be split over threads; owns no buffers and never
// allocates per row. Never touches files: callers hand it pointers into mappings and chunk buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ggml.h"

namespace cuvara {

// What one decoding task reads and writes; shared read-only by the row-range tasks of one chunk.
struct DecodeJob {
    ggml_type type = GGML_TYPE_F32;   // stored type of the source tensor
    const uint8_t * rows = nullptr;   // first stored byte of the chunk's first row (inside the mapping)
    size_t row_size = 0;              // stored bytes per row of ne0 elements
    float * dest = nullptr;           // the chunk's float buffer, ne0 floats per row
    int64_t ne0 = 0;                  // elements per row
};

// Fails with "cannot dequantize type <name>" when ggml has no row-to-float routine for the type.
void check_decodable(ggml_type type);

// Rows [first, end) of the chunk into job.dest.
void decode_rows(const DecodeJob & job, int64_t first, int64_t end);

// Encodes n_rows rows of ne0 floats from src into dst (row_size bytes per row) as `type`, with ggml's chunk
// quantizer and no importance matrix; F32 is a plain copy.
void encode_rows(ggml_type type, const float * src, uint8_t * dst, int64_t n_rows, int64_t ne0, size_t row_size);

// True when encode_rows can produce the type (F32, or a type with a reference quantizer that needs no
// importance matrix).
bool encodable(ggml_type type);

}  // namespace cuvara
