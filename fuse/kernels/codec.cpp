// Tensor codec: ggml's row-to-float routines and chunk quantizer over row ranges. The conversions are the
// library's own; this file only walks rows and must never hold more than the rows it was handed.
#include "codec.h"

#include <cstring>
#include <string>

#include "pipeline/recipe.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CUVARA_HAVE_F16C_PATH 1
#endif

namespace cuvara {
namespace {

#ifdef CUVARA_HAVE_F16C_PATH
// F16 to F32 with the processor's conversion instructions. Every half value is exactly representable as a
// float, so this gives the same floats as ggml's portable routine (which the base library is built with),
// several times faster; only the payload of a signalling NaN may come out quieted.
__attribute__((target("avx,f16c"))) void f16_rows_f16c(const uint8_t * src, float * dst, int64_t n) {
    const uint16_t * x = reinterpret_cast<const uint16_t *>(src);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(x + i))));
    for (; i < n; ++i) {
        uint16_t h;
        std::memcpy(&h, x + i, sizeof h);
        dst[i] = _cvtsh_ss(h);
    }
}

bool have_f16c() {
    static const bool yes = __builtin_cpu_supports("avx") && __builtin_cpu_supports("f16c");
    return yes;
}
#endif

}  // namespace

void check_decodable(ggml_type type) {
    if (type == GGML_TYPE_F32) return;
    if (type < 0 || type >= GGML_TYPE_COUNT || ggml_get_type_traits(type)->to_float == nullptr) {
        const char * name = (type >= 0 && type < GGML_TYPE_COUNT) ? ggml_type_name(type) : nullptr;
        throw FuseError(std::string("cannot dequantize type ") + (name ? name : std::to_string(int(type))));
    }
}

void decode_rows(const DecodeJob & job, int64_t first, int64_t end) {
    if (job.type == GGML_TYPE_F32) {
        // both sides are contiguous rows of ne0 floats
        std::memcpy(job.dest + first * job.ne0, job.rows + size_t(first) * job.row_size,
                    size_t(end - first) * job.row_size);
        return;
    }
    check_decodable(job.type);
#ifdef CUVARA_HAVE_F16C_PATH
    if (job.type == GGML_TYPE_F16 && have_f16c()) {
        // rows of F16 are contiguous halves: one run over the whole range
        f16_rows_f16c(job.rows + size_t(first) * job.row_size, job.dest + first * job.ne0, (end - first) * job.ne0);
        return;
    }
#endif
    ggml_to_float_t to_float = ggml_get_type_traits(job.type)->to_float;
    for (int64_t r = first; r < end; ++r)
        to_float(job.rows + size_t(r) * job.row_size, job.dest + r * job.ne0, job.ne0);
}

bool encodable(ggml_type type) {
    if (type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || type == GGML_TYPE_BF16) return true;
    // Q8_1 and Q8_K are dot-product helper types: they have reference routines but no chunk quantizer
    if (type < 0 || type >= GGML_TYPE_COUNT || type == GGML_TYPE_Q8_1 || type == GGML_TYPE_Q8_K) return false;
    return ggml_get_type_traits(type)->from_float_ref != nullptr && ggml_get_type_traits(type)->is_quantized &&
           !ggml_quantize_requires_imatrix(type);
}

void encode_rows(ggml_type type, const float * src, uint8_t * dst, int64_t n_rows, int64_t ne0, size_t row_size) {
    if (n_rows <= 0) return;
    if (type == GGML_TYPE_F32) {
        std::memcpy(dst, src, size_t(n_rows) * row_size);
        return;
    }
    ggml_quantize_chunk(type, src, dst, 0, n_rows, ne0, nullptr);
}

}  // namespace cuvara
