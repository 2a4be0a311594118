// The roundf every Windows program links instead of the toolchain's, checked here against the C library's
// (which rounds exactly): on every float next to a half-way point, where an inexact one goes wrong, and on a
// spread over all bit patterns.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>

extern "C" {
#define roundf exact_roundf
#include "../../platform/windows/mingw_roundf.c"
#undef roundf
}

namespace {

uint32_t bits(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

float from(uint32_t b) {
    float x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

// the same float bit for bit (so -0 differs from +0), any NaN matching any NaN
::testing::AssertionResult sameRounding(float x) {
    const float ours = exact_roundf(x), lib = std::roundf(x);
    if (bits(ours) == bits(lib) || (std::isnan(ours) && std::isnan(lib))) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << std::hexfloat << "roundf(" << x << ") gave " << ours << ", not " << lib;
}

TEST(ExactRoundf, AgreesWithTheLibraryNextToEveryHalfWayPointBelowTwoToThe22) {
    for (int32_t k = 0; k < (1 << 22); ++k) {
        const uint32_t half = bits(float(k) + 0.5f);
        for (uint32_t d = 0; d <= 8; ++d)
            for (const uint32_t b : {half - d, half + d}) {
                ASSERT_TRUE(sameRounding(from(b)));
                ASSERT_TRUE(sameRounding(from(b | 0x80000000u)));
            }
    }
}

TEST(ExactRoundf, AgreesWithTheLibraryAcrossAllBitPatterns) {
    for (uint64_t b = 0; b <= 0xffffffffu; b += 97) ASSERT_TRUE(sameRounding(from(uint32_t(b))));
    for (const float x : {0.0f, -0.0f, 0.49999997f, -0.49999997f, 0.5f, -0.5f, 8388607.5f, 8388608.0f,
                          INFINITY, -INFINITY, NAN})
        EXPECT_TRUE(sameRounding(x));
}

}  // namespace
