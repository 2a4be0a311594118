// The tensor codec against ggml's own reference routines: decoding gives what ggml's row-to-float routines
// give, encoding gives byte for byte what ggml's reference quantizers write, over any row split.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "kernels/codec.h"
#include "pipeline/plan.h"
#include "pipeline/recipe.h"
#include "random.h"

// ggml's reference quantizers and dequantizers (exported by ggml-base; block pointers passed as void *)
extern "C" {
void quantize_row_q8_0_ref(const float * x, void * y, int64_t k);
void quantize_row_q4_0_ref(const float * x, void * y, int64_t k);
void quantize_row_q5_0_ref(const float * x, void * y, int64_t k);
void quantize_row_q4_K_ref(const float * x, void * y, int64_t k);
void quantize_row_q5_K_ref(const float * x, void * y, int64_t k);
void quantize_row_q6_K_ref(const float * x, void * y, int64_t k);
void dequantize_row_q8_0(const void * x, float * y, int64_t k);
void dequantize_row_q4_K(const void * x, float * y, int64_t k);
}

using namespace cuvara;

namespace {

std::vector<float> random_floats(size_t n, uint64_t seed) {
    Mt64 g(seed);
    std::vector<float> v(n);
    for (float & x : v) x = (uniform(g) * 2.0f - 1.0f) * 0.05f;
    return v;
}

using RefQuant = void (*)(const float *, void *, int64_t);
void ref_f16(const float * x, void * y, int64_t k) { ggml_fp32_to_fp16_row(x, static_cast<ggml_fp16_t *>(y), k); }
void ref_bf16(const float * x, void * y, int64_t k) { ggml_fp32_to_bf16_row_ref(x, static_cast<ggml_bf16_t *>(y), k); }
void ref_f32(const float * x, void * y, int64_t k) { std::memcpy(y, x, size_t(k) * 4); }

TEST(TensorCodec, EncodesLikeTheReferenceQuantizers) {
    struct Case { ggml_type type; RefQuant ref; };
    const std::vector<Case> cases = {
        {GGML_TYPE_F32, ref_f32}, {GGML_TYPE_F16, ref_f16}, {GGML_TYPE_BF16, ref_bf16},
        {GGML_TYPE_Q8_0, quantize_row_q8_0_ref}, {GGML_TYPE_Q6_K, quantize_row_q6_K_ref},
        {GGML_TYPE_Q5_K, quantize_row_q5_K_ref}, {GGML_TYPE_Q5_0, quantize_row_q5_0_ref},
        {GGML_TYPE_Q4_K, quantize_row_q4_K_ref}, {GGML_TYPE_Q4_0, quantize_row_q4_0_ref},
    };
    const int64_t ne0 = 512, rows = 6;
    const std::vector<float> src = random_floats(size_t(ne0 * rows), 3);
    for (const Case & c : cases) {
        const size_t row_size = ggml_row_size(c.type, ne0);
        std::vector<uint8_t> want(row_size * rows), got(row_size * rows, 0xee);
        for (int64_t r = 0; r < rows; ++r) c.ref(src.data() + r * ne0, want.data() + r * row_size, ne0);
        // rows encoded in uneven pieces, as worker tasks would
        for (auto [a, b] : std::vector<std::pair<int64_t, int64_t>>{{0, 1}, {1, 4}, {4, 6}})
            encode_rows(c.type, src.data() + a * ne0, got.data() + a * row_size, b - a, ne0, row_size);
        EXPECT_EQ(got, want) << ggml_type_name(c.type);
    }
}

// q8_0 scales a block by 127 / its largest magnitude and rounds half away from zero; with a largest value of 127
// the scale is exactly 1, so each value is rounded as it stands. A value just below one half must give 0 (a
// rounding that adds one half first gives 1), on every OS, or blends differ between them.
TEST(TensorCodec, Q8RoundsHalfwayValuesExactly) {
    struct Case { float value; int8_t quant; };
    const std::vector<Case> cases = {
        {0.49999997f, 0}, {-0.49999997f, 0}, {0.5f, 1}, {-0.5f, -1}, {2.5f, 3}, {-2.5f, -3},
        {3.4999998f, 3}, {126.5f, 127}, {-0.3f, 0}, {1.5f, 2},
    };
    std::vector<float> row(32, 0.0f);
    row[0] = 127.0f;
    for (size_t i = 0; i < cases.size(); ++i) row[i + 1] = cases[i].value;
    std::vector<uint8_t> out(ggml_row_size(GGML_TYPE_Q8_0, 32));
    encode_rows(GGML_TYPE_Q8_0, row.data(), out.data(), 1, 32, out.size());
    const int8_t * qs = reinterpret_cast<const int8_t *>(out.data() + sizeof(ggml_fp16_t));
    EXPECT_EQ(qs[0], 127);
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(qs[i + 1], cases[i].quant) << cases[i].value;
}

TEST(TensorCodec, DecodesLikeGgml) {
    const int64_t ne0 = 4096, rows = 3;
    const std::vector<float> src = random_floats(size_t(ne0 * rows), 5);

    // F32 is copied bit for bit
    std::vector<float> dest(src.size(), 7.0f);
    DecodeJob f32{GGML_TYPE_F32, reinterpret_cast<const uint8_t *>(src.data()), size_t(ne0) * 4, dest.data(), ne0};
    decode_rows(f32, 0, 1);
    decode_rows(f32, 1, rows);
    EXPECT_EQ(0, std::memcmp(dest.data(), src.data(), src.size() * 4));

    struct Case { ggml_type type; void (*ref)(const void *, float *, int64_t); };
    auto f16_to_f32 = [](const void * x, float * y, int64_t k) { ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t *>(x), y, k); };
    const std::vector<Case> cases = {
        {GGML_TYPE_F16, f16_to_f32}, {GGML_TYPE_Q8_0, dequantize_row_q8_0}, {GGML_TYPE_Q4_K, dequantize_row_q4_K}};
    for (const Case & c : cases) {
        const size_t row_size = ggml_row_size(c.type, ne0);
        std::vector<uint8_t> stored(row_size * rows);
        ggml_quantize_chunk(c.type, src.data(), stored.data(), 0, rows, ne0, nullptr);
        std::vector<float> want(src.size()), got(src.size(), 7.0f);
        for (int64_t r = 0; r < rows; ++r) c.ref(stored.data() + r * row_size, want.data() + r * ne0, ne0);
        DecodeJob job{c.type, stored.data(), row_size, got.data(), ne0};
        split_rows(rows, 2, [&](int64_t a, int64_t b) { decode_rows(job, a, b); });
        EXPECT_EQ(0, std::memcmp(got.data(), want.data(), want.size() * 4)) << ggml_type_name(c.type);
    }
}

TEST(TensorCodec, DecodesEveryHalfValueLikeGgml) {
    std::vector<uint16_t> halves(65536);
    for (size_t i = 0; i < halves.size(); ++i) halves[i] = uint16_t(i);
    std::vector<float> want(halves.size()), got(halves.size());
    ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t *>(halves.data()), want.data(), int64_t(halves.size()));
    // 65536 halves as 1024 rows of 64, on several threads
    DecodeJob job{GGML_TYPE_F16, reinterpret_cast<const uint8_t *>(halves.data()), 128, got.data(), 64};
    split_rows(1024, 3, [&](int64_t a, int64_t b) { decode_rows(job, a, b); });
    for (size_t i = 0; i < halves.size(); ++i) {
        if (std::isnan(want[i])) EXPECT_TRUE(std::isnan(got[i])) << i;
        else EXPECT_EQ(std::memcmp(&got[i], &want[i], 4), 0) << "half 0x" << std::hex << i;
    }
}

// The split's threads are kept between splits: every row is visited exactly once whatever the thread count of
// the split before (more threads, fewer, more again), and two callers splitting at once both finish.
TEST(TensorCodec, SplitsVisitEveryRowOnceAcrossRoundsAndCallers) {
    auto splits = [](int rounds, uint32_t salt) {
        for (int round = 0; round < rounds; ++round) {
            const int32_t threads = int32_t(1 + (round * 7 + salt) % 5);
            const int64_t rows = 1 + (round * 13 + salt) % 40;
            std::vector<std::atomic<int>> seen(static_cast<size_t>(rows));
            split_rows(rows, threads, [&](int64_t a, int64_t b) {
                for (int64_t r = a; r < b; ++r) seen[size_t(r)]++;
            });
            for (int64_t r = 0; r < rows; ++r) ASSERT_EQ(seen[size_t(r)].load(), 1) << round << " " << threads << " " << r;
        }
    };
    std::thread other(splits, 300, 3);
    splits(300, 0);
    other.join();
}

TEST(TensorCodec, TypesWithoutRowToFloatFail) {
    std::vector<int32_t> ints(64, 1);
    std::vector<float> dest(64);
    DecodeJob job{GGML_TYPE_I32, reinterpret_cast<const uint8_t *>(ints.data()), 16 * 4, dest.data(), 16};
    for (int threads : {1, 3}) {
        try {
            split_rows(4, threads, [&](int64_t a, int64_t b) { decode_rows(job, a, b); });
            ADD_FAILURE() << "decoded i32 on " << threads << " threads";
        } catch (const FuseError & e) {
            EXPECT_STREQ(e.what(), "cannot dequantize type i32");
        }
    }
    EXPECT_FALSE(encodable(GGML_TYPE_IQ2_XXS));  // needs an importance matrix
    EXPECT_TRUE(encodable(GGML_TYPE_Q4_K));
}

}  // namespace
