// The merge methods against values worked out by hand (small rows, F32 in and out), their edge cases, and
// the guarantee that a row's result never depends on how a chunk is split over tasks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "kernels/merge.h"
#include "kernels/sampler_math.h"
#include "random.h"

using namespace cuvara;

// rows of cases name only the leading fields they need
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

struct Blend {
    MergeMethod method = METHOD_LINEAR;
    std::vector<std::vector<float>> parts;  // rows × ne0 each
    int64_t ne0 = 0;
    float param = 0.5f;
    std::vector<float> weights;
    int32_t pick = 0;
    uint64_t seed = 7;
    int64_t chunk_start = 0;
};

// Runs the kernel over the given row ranges (default: all rows at once) and returns the merged floats.
std::vector<float> merge(const Blend & r, const std::vector<std::pair<int64_t, int64_t>> & ranges = {}) {
    MergeRule rule;
    rule.method = r.method;
    rule.param = r.param;
    rule.weights = r.weights;
    rule.pick = r.pick;
    const int64_t rows = int64_t(r.parts[0].size()) / r.ne0;
    std::vector<float> merged(r.parts[0].size(), -12345.0f);
    std::vector<float> out(merged.size());
    KernelContext ctx;
    for (const auto & p : r.parts) ctx.participants.push_back(p.data());
    ctx.ne0 = r.ne0;
    ctx.rule = &rule;
    ctx.tensor_seed = r.seed;
    ctx.chunk_start = r.chunk_start;
    ctx.merged = merged.data();
    ctx.out_type = GGML_TYPE_F32;
    ctx.out_bytes = reinterpret_cast<uint8_t *>(out.data());
    ctx.row_size = size_t(r.ne0) * sizeof(float);
    if (ranges.empty()) merge_rows(ctx, 0, rows);
    for (const auto & [a, b] : ranges) merge_rows(ctx, a, b);
    return out;  // F32 output: the encoded rows are the merged floats
}

void expect_near_all(const std::vector<float> & got, const std::vector<float> & want, float tol, const char * what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << what << " element " << i;
}

std::vector<float> ramp(int n, float from = 1.0f, float step = 1.0f) {
    std::vector<float> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[size_t(i)] = from + step * float(i);
    return v;
}

std::vector<float> random_row(size_t n, uint64_t seed) {
    Mt64 g(seed);
    std::vector<float> v(n);
    for (float & x : v) x = uniform(g) * 2.0f - 1.0f;
    return v;
}

struct Case {
    const char * what;
    Blend run;
    std::vector<float> want;
    float tol = 0.0f;
};

TEST(MergeMethods, HandComputedRows) {
    const std::vector<float> a = {1, 2, 3, 4}, b = {3, 6, -1, 0};
    const std::vector<Case> cases = {
        // linear: weights normalised over all participants, the base included
        {"linear mean", {METHOD_LINEAR, {a, b}, 4}, {2, 4, 1, 2}},
        {"linear 3,1", {METHOD_LINEAR, {a, b}, 4, 0.5f, {3, 1}}, {1.5f, 3, 2, 3}},
        {"linear 1,0,0", {METHOD_LINEAR, {a, b, {9, 9, 9, 9}}, 4, 0.5f, {1, 0, 0}}, a},
        {"linear 0,0", {METHOD_LINEAR, {a, b}, 4, 0.5f, {0, 0}}, {0, 0, 0, 0}},
        {"linear short weights fill 0", {METHOD_LINEAR, {a, b, {9, 9, 9, 9}}, 4, 0.5f, {1, 1}}, {2, 4, 1, 2}},
        // slerp: end points, the orthogonal midpoint sin(pi/4), the parallel and zero-row fallbacks
        {"slerp t=0", {METHOD_SLERP, {{1, 0, 2, 0}, {0, 3, 0, 1}}, 4, 0.0f}, {1, 0, 2, 0}, 1e-6f},
        {"slerp t=1", {METHOD_SLERP, {{1, 0, 2, 0}, {0, 3, 0, 1}}, 4, 1.0f}, {0, 3, 0, 1}, 1e-6f},
        {"slerp orthogonal", {METHOD_SLERP, {{1, 0}, {0, 1}}, 2, 0.5f}, {0.70710678f, 0.70710678f}, 1e-6f},
        {"slerp parallel", {METHOD_SLERP, {{1, 2}, {2, 4}}, 2, 0.25f}, {1.25f, 2.5f}},
        {"slerp anti-parallel", {METHOD_SLERP, {{1, 2}, {-1, -2}}, 2, 0.25f}, {0.5f, 1.0f}},
        {"slerp zero row", {METHOD_SLERP, {{0, 0}, {4, 8}}, 2, 0.25f}, {1, 2}},
        // ties: one participant is the base; +1 and -1 of equal weight elect the negative sign
        {"ties alone", {METHOD_TIES, {a}, 4, 0.5f}, a},
        {"ties sign election", {METHOD_TIES, {{5}, {6}, {4}}, 1, 1.0f}, {4}},
        // density 0.5 of 4: k = 2, threshold = |delta| at position 2 ascending = 2; equal survives
        {"ties trim", {METHOD_TIES, {{0, 0, 0, 0}, {1, -3, 2, 0.5f}}, 4, 0.5f}, {0, -3, 2, 0}},
        // weights 1 and 2: element 0 sums to 0 (negative wins: -1), element 1 is (1 + 3*2) / 3
        {"ties weighted", {METHOD_TIES, {{0, 0}, {2, 1}, {-1, 3}}, 2, 1.0f, {1, 1, 2}}, {-1, 7.0f / 3.0f}, 1e-6f},
        // dare with p = 0 keeps every delta at its share s_i = w_i / (w_1 + w_2)
        {"dare p=0", {METHOD_DARE, {{1, 1}, {3, 5}, {2, 0}}, 2, 0.0f, {1, 1, 3}}, {2.25f, 1.25f}},
        {"pick 1", {METHOD_PICK, {a, b}, 4, 0.5f, {}, 1}, b},
        // task: the weighted delta sum scaled by lambda, on top of the base
        {"task lambda 1", {METHOD_TASK, {{1, 2}, {2, 2}, {0, 5}}, 2, 1.0f}, {1, 5}},
        {"task lambda 0", {METHOD_TASK, {{1, 2}, {2, 2}, {0, 5}}, 2, 0.0f}, {1, 2}},
        {"task weighted half", {METHOD_TASK, {{1, 2}, {2, 2}, {0, 5}}, 2, 0.5f, {9, 2, 1}}, {1.5f, 3.5f}},
        {"task alone", {METHOD_TASK, {a}, 4, 1.0f}, a},
        // breadcrumbs below 100 elements: no outliers; density 0.3 of 10 keeps the 3 largest deltas
        {"breadcrumbs short", {METHOD_BREADCRUMBS, {std::vector<float>(10, 0.0f), ramp(10)}, 10, 0.3f},
         {0, 0, 0, 0, 0, 0, 0, 8, 9, 10}},
        // della with e0 = 0 has no drop at all: base + delta * s_i
        {"della e0=0", {METHOD_DELLA, {{1, 1}, {3, 5}, {2, 0}}, 2, 0.0f, {1, 1, 3}}, {2.25f, 1.25f}},
        {"median of 3", {METHOD_MEDIAN, {{1, 9, -1}, {5, 2, -3}, {3, 4, -2}}, 3}, {3, 4, -2}},
        {"median of 2", {METHOD_MEDIAN, {{1, 9}, {2, 4}}, 2}, {1.5f, 6.5f}},
        {"median of 4", {METHOD_MEDIAN, {{1}, {10}, {3}, {4}}, 1}, {3.5f}},
        // nearswap t = 0.001: close values take the other model whole, far ones move t/|d| of the way
        {"nearswap", {METHOD_NEARSWAP, {{0, 1, 2}, {0.0005f, 1.1f, 2}}, 3, 0.001f}, {0.0005f, 1.001f, 2}, 1e-6f},
    };
    for (const Case & c : cases) expect_near_all(merge(c.run), c.want, c.tol, c.what);
}

TEST(MergeMethods, BreadcrumbsSetsOutliersAside) {
    // 200 elements: top = 2 outliers; density 0.05 keeps k = 10, so deltas 189..198 survive
    Blend r{METHOD_BREADCRUMBS, {std::vector<float>(200, 0.0f), ramp(200)}, 200, 0.05f, {1, 4}};
    std::vector<float> got = merge(r);
    for (int i = 0; i < 200; ++i) {
        const float delta = float(i + 1);
        EXPECT_EQ(got[size_t(i)], (delta >= 189 && delta < 199) ? delta : 0.0f) << i;
    }
}

TEST(MergeMethods, DareDrawsOnePerElementInOrder) {
    // one participant, p = 0.5: r = 2 and s_1 = 1, so an element is either the base or base + 2 delta,
    // decided by the row's own generator mix(g ^ seed), one draw per element
    const int64_t ne0 = 64, rows = 3;
    std::vector<float> p0 = random_row(size_t(ne0 * rows), 1), p1 = random_row(size_t(ne0 * rows), 2);
    Blend r{METHOD_DARE, {p0, p1}, ne0, 0.5f};
    r.seed = 0xfeed;
    r.chunk_start = 100;
    std::vector<float> got = merge(r);
    int kept = 0;
    for (int64_t row = 0; row < rows; ++row) {
        Mt64 gen(mix(uint64_t(100 + row) ^ 0xfeedull));
        for (int64_t e = 0; e < ne0; ++e) {
            const size_t i = size_t(row * ne0 + e);
            const bool drop = uniform(gen) < 0.5f;
            kept += !drop;
            EXPECT_EQ(got[i], drop ? p0[i] : p0[i] + (p1[i] - p0[i]) * 2.0f) << row << "," << e;
        }
    }
    EXPECT_GT(kept, 50);
    EXPECT_LT(kept, 142);
}

TEST(MergeMethods, DellaDropsByMagnitudeRank) {
    // e0 = 0.4: eps = 0.15; rank j of n has drop probability (1 - 2 j / (n - 1)) * eps + e0, and survivors are
    // divided by their keep probability. Magnitudes are distinct, so the rank order is unambiguous.
    const std::vector<float> p0 = {0, 0, 0, 0, 0}, p1 = {0.3f, -0.1f, 0.5f, -0.2f, 0.4f};
    Blend r{METHOD_DELLA, {p0, p1}, 5, 0.4f};
    r.seed = 99;
    std::vector<float> got = merge(r);
    const int order[5] = {1, 3, 0, 4, 2};  // element indices by ascending |delta|
    Mt64 gen(mix((0ull * 40503u) ^ 99ull));
    for (int j = 0; j < 5; ++j) {
        const int e = order[j];
        const float pj = (1.0f - 2.0f * (float(j) / 4.0f)) * 0.15f + 0.4f;
        const bool drop = uniform(gen) < pj;
        EXPECT_EQ(got[size_t(e)], drop ? 0.0f : p1[size_t(e)] / (1.0f - pj)) << e;
    }
    // e0 = 0.95 leaves eps = 0: every element is dropped with 0.95 or kept times 20
    Blend all{METHOD_DELLA, {std::vector<float>(400, 1.0f), std::vector<float>(400, 2.0f)}, 400, 0.95f};
    for (float v : merge(all)) EXPECT_TRUE(v == 1.0f || std::fabs(v - 21.0f) < 1e-4f) << v;
}

TEST(MergeMethods, ChaosWeightsChangeEvery32GlobalRows) {
    // base all 0 and one participant all 1: every merged value is the participant's weight in its block
    const int64_t ne0 = 4, rows = 80;
    Blend r{METHOD_CHAOS, {std::vector<float>(size_t(ne0 * rows), 0.0f), std::vector<float>(size_t(ne0 * rows), 1.0f)},
          ne0, 0.9f};
    r.chunk_start = 16;  // global rows 16..95: blocks 0 (16..31), 1 (32..63), 2 (64..95)
    std::vector<float> got = merge(r);
    auto at = [&](int64_t global) { return got[size_t((global - 16) * ne0)]; };
    for (int64_t g = 16; g < 96; ++g) {
        for (int64_t e = 0; e < ne0; ++e) EXPECT_EQ(got[size_t((g - 16) * ne0 + e)], at(g)) << g;
        EXPECT_EQ(at(g), at(g / 32 * 32 < 16 ? 16 : g / 32 * 32)) << "row " << g << " shares its block's weights";
        EXPECT_GE(at(g), 0.0f);
        EXPECT_LE(at(g), 1.0f);
    }
    EXPECT_NE(at(31), at(32));
    EXPECT_NE(at(63), at(64));
    // equal participants: the weights sum to one
    Blend same{METHOD_CHAOS, {std::vector<float>(64, 3.0f), std::vector<float>(64, 3.0f), std::vector<float>(64, 3.0f)},
             2, 0.2f};
    for (float v : merge(same)) EXPECT_NEAR(v, 3.0f, 1e-5f);
}

TEST(SamplerMath, AgreesWithTheLibraryWithinRoundingAndKeepsItsEdges) {
    // the samplers' own functions against this system's library: a few units in the last place of a double apart
    // at most, far below what a float result can show
    auto near = [](double got, double want) { return std::fabs(got - want) <= 1e-15 * std::fabs(want) + 1e-300; };
    for (double x : {1e-300, 1.1754943508222875e-38, 5.960464477539063e-08, 0.001, 0.3, 0.5, 0.70710678118654752,
                     0.9999999, 1.0, 1.0000001, 2.0, 2.718281828459045, 10.0, 12345.678, 1e300}) {
        EXPECT_PRED2(near, sampler_log(x), std::log(x)) << x;
    }
    for (double x : {-745.0, -300.5, -20.0, -1.0, -1e-9, 0.0, 1e-9, 0.5, 0.6931471805599453, 1.0, 3.25, 88.7, 700.0}) {
        EXPECT_PRED2(near, sampler_exp(x), std::exp(x)) << x;
    }
    for (double t : {0.0, 0.01, 0.1, 0.125, 0.2, 0.3, 0.375, 0.4999999, 0.6, 0.7, 0.8, 0.9, 0.9999999}) {
        EXPECT_NEAR(sampler_cos_turns(t), std::cos(6.283185307179586 * t), 1e-15) << t;
    }
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(sampler_log(0.0), -inf);
    EXPECT_EQ(sampler_log(1.0), 0.0);
    EXPECT_TRUE(std::isnan(sampler_log(-1.0)));
    EXPECT_EQ(sampler_log(inf), inf);
    EXPECT_EQ(sampler_exp(0.0), 1.0);
    EXPECT_EQ(sampler_exp(-inf), 0.0);
    EXPECT_EQ(sampler_exp(1000.0), inf);
    for (auto [t, c] : {std::pair{0.0, 1.0}, {0.25, 0.0}, {0.5, -1.0}, {0.75, 0.0}, {1.0, 1.0}})
        EXPECT_EQ(sampler_cos_turns(t), c) << t;
}

TEST(MergeMethods, GammaVariatesHaveTheirShapeAsMean) {
    for (float shape : {0.3f, 1.0f, 2.5f, 8.22f}) {
        Mt64 gen(1234);
        double sum = 0, sq = 0;
        const int n = 20000;
        for (int i = 0; i < n; ++i) {
            const double v = gamma_variate(gen, shape);
            ASSERT_GE(v, 0.0);
            sum += v;
            sq += v * v;
        }
        const double mean = sum / n, var = sq / n - mean * mean;
        EXPECT_NEAR(mean, shape, 0.05 * shape + 0.02) << shape;
        EXPECT_NEAR(var, shape, 0.1 * shape + 0.03) << shape;  // variance of Gamma(k, 1) is k
    }
}

TEST(MergeMethods, RowsDoNotDependOnTheSplit) {
    const int64_t ne0 = 48, rows = 70;
    std::vector<std::vector<float>> parts;
    for (uint64_t s = 0; s < 3; ++s) parts.push_back(random_row(size_t(ne0 * rows), 10 + s));
    const std::vector<std::vector<std::pair<int64_t, int64_t>>> splits = {
        {{0, 35}, {35, 70}}, {{0, 1}, {1, 33}, {33, 64}, {64, 70}}, {{0, 10}, {10, 20}, {20, 30}, {30, 40}, {40, 50}, {50, 60}, {60, 70}}};
    for (int m = 0; m < METHOD_COUNT; ++m) {
        Blend r{MergeMethod(m), parts, ne0, m == METHOD_NEARSWAP ? 0.1f : 0.45f, {1, 2, 0.5f}, m == METHOD_PICK ? 2 : 0};
        r.seed = 0xabcdef;
        r.chunk_start = 29;
        const std::vector<float> whole = merge(r);
        for (const auto & split : splits) {
            const std::vector<float> parted = merge(r, split);
            EXPECT_EQ(0, std::memcmp(whole.data(), parted.data(), whole.size() * sizeof(float))) << kMethods[size_t(m)].keyword;
        }
    }
}

}  // namespace
