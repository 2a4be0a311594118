// Series evaluations after exact range reductions. The loops have fixed lengths, so the sequence of
// operations, and with it every rounding, is the same on every system.
#include "sampler_math.h"

#include <cmath>
#include <limits>

namespace cuvara {
namespace {

// ln 2 split so that k * kLn2Hi is exact for every |k| < 2^11.
constexpr double kLn2Hi = 6.93147180369123816490e-01;
constexpr double kLn2Lo = 1.90821492927058770002e-10;
constexpr double kLn2 = 6.93147180559945309417e-01;
constexpr double kTwoPi = 6.28318530717958647693;
constexpr double kSqrtHalf = 0.70710678118654752440;

// sin and cos of |a| <= pi/4 by their Taylor series (the 13th terms are below 2^-60 of the sums).
double sin_small(double a) {
    const double a2 = a * a;
    double term = a, sum = a;
    for (int k = 1; k <= 12; ++k) {
        term *= -a2 / double((2 * k) * (2 * k + 1));
        sum += term;
    }
    return sum;
}

double cos_small(double a) {
    const double a2 = a * a;
    double term = 1.0, sum = 1.0;
    for (int k = 1; k <= 12; ++k) {
        term *= -a2 / double((2 * k - 1) * (2 * k));
        sum += term;
    }
    return sum;
}

}  // namespace

double sampler_log(double x) {
    if (std::isnan(x) || x < 0) return std::numeric_limits<double>::quiet_NaN();
    if (x == 0) return -std::numeric_limits<double>::infinity();
    if (std::isinf(x)) return x;
    int e = 0;
    double m = std::frexp(x, &e);  // exact: x = m * 2^e, m in [0.5, 1)
    if (m < kSqrtHalf) {
        m *= 2;
        --e;
    }
    // log m = 2 atanh s with s = (m - 1) / (m + 1), |s| < 0.172: 16 odd powers reach below 2^-80
    const double s = (m - 1) / (m + 1), s2 = s * s;
    double power = s, sum = 0;
    for (int k = 0; k < 16; ++k) {
        sum += power / double(2 * k + 1);
        power *= s2;
    }
    return double(e) * kLn2Hi + (2 * sum + double(e) * kLn2Lo);
}

double sampler_exp(double x) {
    if (std::isnan(x)) return x;
    if (x > 709.78) return std::numeric_limits<double>::infinity();
    if (x < -745.2) return 0.0;
    // x = k ln 2 + r with |r| <= ln 2 / 2, then e^x = 2^k e^r
    const double k = std::floor(x / kLn2 + 0.5);
    const double r = (x - k * kLn2Hi) - k * kLn2Lo;
    double term = 1.0, sum = 1.0;
    for (int i = 1; i <= 22; ++i) {
        term *= r / double(i);
        sum += term;
    }
    return std::ldexp(sum, int(k));
}

double sampler_cos_turns(double t) {
    if (!std::isfinite(t)) return std::numeric_limits<double>::quiet_NaN();
    // t = q/4 + f with q whole and |f| <= 1/8: a quarter turn per q, the rest by the series
    const double q = std::floor(4 * t + 0.5);
    const double f = t - q * 0.25;
    const double a = kTwoPi * f;
    switch (static_cast<long long>(std::fmod(q, 4.0) + 4) % 4) {
        case 0: return cos_small(a);
        case 1: return -sin_small(a);
        case 2: return -cos_small(a);
        default: return sin_small(a);
    }
}

}  // namespace cuvara
