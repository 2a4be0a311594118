/* roundf for the Windows build, linked into every program ahead of the toolchain's library. mingw-w64's own
   adds one half and floors, so 0.49999997f becomes 1 instead of 0; ggml's quantizers round every weight with
   roundf, and the quantized bytes would then differ from the same blend made on Linux. This one rounds half
   away from zero exactly, using only exact operations. */
#include <math.h>
#include <stdint.h>

float roundf(float x) {
    if (!(fabsf(x) < 8388608.0f)) return x; /* 2^23 and beyond every float is whole; also infinities and NaN */
    const float t = (float) (int32_t) x;    /* truncation toward zero, exact in this range */
    const float rest = x - t;               /* exact: x and t share sign and exponent range */
    const float r = rest >= 0.5f ? t + 1.0f : rest <= -0.5f ? t - 1.0f : t;
    return copysignf(r, x);                 /* -0.3 rounds to -0, as the standard says */
}
