/* roundf for the Windows build, linked into every program ahead of the toolchain's library. mingw-w64's own
   adds one half and floors, so 0.49999997f becomes 1 instead of 0; ggml's quantizers round every weight with
   roundf, and the quantized bytes would then differ from the same blend made on Linux. This one rounds half
   away from zero exactly, using only exact operations, and without a branch on the fraction: quantizing calls
   it once per weight, and a branch that goes either way at random cost more than the rounding itself. */
#include <math.h>
#include <stdint.h>

float roundf(float x) {
    if (!(fabsf(x) < 8388608.0f)) return x;            /* 2^23 and beyond every float is whole; also inf, NaN */
    const float t = (float) (int32_t) x;               /* truncation toward zero, exact in this range */
    const float up = fabsf(x - t) >= 0.5f ? 1.0f : 0.0f; /* x - t is exact: they share sign and exponent range */
    return copysignf(fabsf(t) + up, x);                /* away from zero; -0.3 rounds to -0 */
}
