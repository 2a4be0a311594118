// Merge kernels: one function per method, dispatched through a table indexed by MergeMethod. All arithmetic is
// single precision unless a step says double; sums run in participant order from 0. A kernel must never read
// a clock, share a generator between rows of different seeds, or write outside its own row range.
#include "merge.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "codec.h"
#include "sampler_math.h"

namespace cuvara {
namespace {

// A kernel (the Kernel of recipe.h) fills rows [first, end) and returns the buffer that holds them: merged, or
// for pick the picked participant's own rows (copying them into merged first would only cost a pass over memory).
// It may assume at least its method's min_sources participants: merge_rows keeps the base below that.

const float * row_of(const KernelContext & ctx, size_t participant, int64_t r) {
    return ctx.participants[participant] + r * ctx.ne0;
}

float * merged_row(const KernelContext & ctx, int64_t r) { return ctx.merged + r * ctx.ne0; }

const float * copy_rows(const KernelContext & ctx, size_t participant, int64_t first, int64_t end) {
    std::memcpy(merged_row(ctx, first), row_of(ctx, participant, first), size_t(end - first) * size_t(ctx.ne0) * sizeof(float));
    return ctx.merged;
}

// The weight array w of m floats: `fill` everywhere, then the rule's weights over the first entries.
std::vector<float> kernel_weights(const MergeRule & rule, size_t m, float fill) {
    std::vector<float> w(m, fill);
    for (size_t i = 0; i < std::min(m, rule.weights.size()); ++i) w[i] = rule.weights[i];
    return w;
}

// Normalised shares s_i = w[i] / W over the non-base participants (s[0] unused).
std::vector<float> delta_shares(const MergeRule & rule, size_t m) {
    std::vector<float> s = kernel_weights(rule, m, 1.0f);
    float total = 0.0f;
    for (size_t i = 1; i < m; ++i) total += s[i];
    if (!(total > 0.0f)) total = 1.0f;
    for (size_t i = 1; i < m; ++i) s[i] = s[i] / total;
    return s;
}

// The value at position pos of v in ascending order (v is reordered).
float select_at(std::vector<float> & v, int64_t pos) {
    std::nth_element(v.begin(), v.begin() + pos, v.end());
    return v[size_t(pos)];
}

const float * kernel_linear(const KernelContext & ctx, int64_t first, int64_t end) {
    const size_t m = ctx.participants.size();
    std::vector<float> w = kernel_weights(*ctx.rule, m, ctx.rule->weights.empty() ? 1.0f : 0.0f);
    double sum = 0.0;
    for (float x : w) sum += x;
    if (sum == 0.0) sum = 1.0;
    for (float & x : w) x = float(double(x) / sum);

    const int64_t off = first * ctx.ne0, n = (end - first) * ctx.ne0;
    float * out = ctx.merged + off;
    const float * p0 = ctx.participants[0] + off;
    for (int64_t e = 0; e < n; ++e) out[e] = 0.0f + w[0] * p0[e];
    for (size_t i = 1; i < m; ++i) {
        const float * p = ctx.participants[i] + off;
        const float wi = w[i];
        for (int64_t e = 0; e < n; ++e) out[e] += wi * p[e];
    }
    return ctx.merged;
}

const float * kernel_pick(const KernelContext & ctx, int64_t, int64_t) {
    const int32_t pick = ctx.rule->pick;
    return ctx.participants[(pick >= 0 && size_t(pick) < ctx.participants.size()) ? size_t(pick) : 0];
}

const float * kernel_slerp(const KernelContext & ctx, int64_t first, int64_t end) {
    const float t = ctx.rule->param;
    for (int64_t r = first; r < end; ++r) {
        const float * a = row_of(ctx, 0, r);
        const float * b = row_of(ctx, 1, r);
        float * out = merged_row(ctx, r);
        double aa = 0, bb = 0, ab = 0;
        for (int64_t e = 0; e < ctx.ne0; ++e) {
            aa += double(a[e]) * a[e];
            bb += double(b[e]) * b[e];
            ab += double(a[e]) * b[e];
        }
        const double na = std::sqrt(aa), nb = std::sqrt(bb);
        const double c = (na > 0 && nb > 0) ? ab / (na * nb) : 1.0;
        if (std::fabs(c) > 0.9995) {
            // nearly parallel, anti-parallel or a zero row: the angle is meaningless, blend linearly
            const float ta = 1.0f - t;
            for (int64_t e = 0; e < ctx.ne0; ++e) out[e] = a[e] * ta + b[e] * t;
            continue;
        }
        const double theta = std::acos(std::clamp(c, -1.0, 1.0));
        const double s = std::sin(theta);
        const float wa = float(std::sin((1.0 - t) * theta) / s);
        const float wb = float(std::sin(double(t) * theta) / s);
        for (int64_t e = 0; e < ctx.ne0; ++e) out[e] = a[e] * wa + b[e] * wb;
    }
    return ctx.merged;
}

const float * kernel_ties(const KernelContext & ctx, int64_t first, int64_t end) {
    const size_t m = ctx.participants.size();
    if (m < 2) return copy_rows(ctx, 0, first, end);
    const int64_t ne0 = ctx.ne0;
    const float d = std::clamp(ctx.rule->param, 0.01f, 1.0f);
    const int64_t k = std::max<int64_t>(1, int64_t(std::floor(float(ne0) * d)));
    const std::vector<float> w = kernel_weights(*ctx.rule, m, 1.0f);
    std::vector<float> delta((m - 1) * size_t(ne0));
    std::vector<float> mag(static_cast<size_t>(ne0));
    for (int64_t r = first; r < end; ++r) {
        const float * p0 = row_of(ctx, 0, r);
        for (size_t i = 1; i < m; ++i) {
            const float * p = row_of(ctx, i, r);
            float * di = delta.data() + (i - 1) * size_t(ne0);
            for (int64_t e = 0; e < ne0; ++e) di[e] = p[e] - p0[e];
            if (k < ne0) {
                for (int64_t e = 0; e < ne0; ++e) mag[e] = std::fabs(di[e]);
                // elements equal to the threshold survive, so ties may keep more than k
                const float tau = select_at(mag, ne0 - k);
                for (int64_t e = 0; e < ne0; ++e)
                    if (std::fabs(di[e]) < tau) di[e] = 0.0f;
            }
        }
        float * out = merged_row(ctx, r);
        for (int64_t e = 0; e < ne0; ++e) {
            float s = 0.0f;
            for (size_t i = 1; i < m; ++i) s += w[i] * delta[(i - 1) * size_t(ne0) + e];
            const bool positive = s > 0.0f;  // a zero sum elects the negative sign
            float num = 0.0f, den = 0.0f;
            for (size_t i = 1; i < m; ++i) {
                const float di = delta[(i - 1) * size_t(ne0) + e];
                if (di != 0.0f && (positive ? di > 0.0f : di < 0.0f)) {
                    num += di * w[i];
                    den += w[i];
                }
            }
            out[e] = p0[e] + (den > 0.0f ? num / den : 0.0f);
        }
    }
    return ctx.merged;
}

const float * kernel_dare(const KernelContext & ctx, int64_t first, int64_t end) {
    copy_rows(ctx, 0, first, end);
    const size_t m = ctx.participants.size();
    if (m < 2 || ctx.ne0 <= 0) return ctx.merged;
    const float p = std::clamp(ctx.rule->param, 0.0f, 0.99f);
    const float rescale = 1.0f / (1.0f - p);
    const std::vector<float> s = delta_shares(*ctx.rule, m);
    for (int64_t r = first; r < end; ++r) {
        Mt64 gen(mix(uint64_t(ctx.chunk_start + r) ^ ctx.tensor_seed));
        const float * p0 = row_of(ctx, 0, r);
        float * out = merged_row(ctx, r);
        for (size_t i = 1; i < m; ++i) {
            const float * pi = row_of(ctx, i, r);
            const float c = s[i] * rescale;
            for (int64_t e = 0; e < ctx.ne0; ++e) {
                const float u = uniform(gen);  // one draw per element, dropped or not
                if (u < p) continue;
                out[e] += (pi[e] - p0[e]) * c;
            }
        }
    }
    return ctx.merged;
}

const float * kernel_chaos(const KernelContext & ctx, int64_t first, int64_t end) {
    const size_t m = ctx.participants.size();
    const float p = ctx.rule->param;
    const float alpha = p < 0.01f ? 8.22f : (1.0f - std::min(p, 1.0f)) * 8.0f + 0.3f;
    std::vector<float> gamma(m);
    for (int64_t r = first; r < end; ++r) {
        const int64_t g = ctx.chunk_start + r;
        if (r == first || g % 32 == 0) {
            // one weight set per block of 32 global rows, whichever task reaches it
            Mt64 gen(mix(uint64_t(g / 32) + 31 * ctx.tensor_seed));
            float sum = 0.0f;
            for (size_t i = 0; i < m; ++i) {
                gamma[i] = gamma_variate(gen, alpha) + 0.000001f;
                sum += gamma[i];
            }
            for (size_t i = 0; i < m; ++i) gamma[i] = gamma[i] / sum;
        }
        float * out = merged_row(ctx, r);
        for (int64_t e = 0; e < ctx.ne0; ++e) out[e] = 0.0f;
        for (size_t i = 0; i < m; ++i) {
            const float * pi = row_of(ctx, i, r);
            for (int64_t e = 0; e < ctx.ne0; ++e) out[e] += gamma[i] * pi[e];
        }
    }
    return ctx.merged;
}

const float * kernel_task(const KernelContext & ctx, int64_t first, int64_t end) {
    const size_t m = ctx.participants.size();
    const float lambda = ctx.rule->param;
    const std::vector<float> w = kernel_weights(*ctx.rule, m, 1.0f);
    const int64_t off = first * ctx.ne0, n = (end - first) * ctx.ne0;
    float * out = ctx.merged + off;
    const float * p0 = ctx.participants[0] + off;
    for (int64_t e = 0; e < n; ++e) out[e] = 0.0f;
    for (size_t i = 1; i < m; ++i) {
        const float * p = ctx.participants[i] + off;
        for (int64_t e = 0; e < n; ++e) out[e] += (p[e] - p0[e]) * w[i];
    }
    for (int64_t e = 0; e < n; ++e) out[e] = out[e] * lambda + p0[e];
    return ctx.merged;
}

const float * kernel_breadcrumbs(const KernelContext & ctx, int64_t first, int64_t end) {
    copy_rows(ctx, 0, first, end);
    const size_t m = ctx.participants.size();
    if (m < 2 || ctx.ne0 <= 0) return ctx.merged;
    const int64_t ne0 = ctx.ne0;
    const float d = std::clamp(ctx.rule->param, 0.01f, 1.0f);
    const int64_t top = int64_t(std::floor(double(ne0) * 0.01));  // the largest 1 % are outliers
    const int64_t k = std::max<int64_t>(1, int64_t(std::floor(float(ne0) * d)));
    const int64_t low = std::max<int64_t>(0, ne0 - top - k);
    const std::vector<float> s = delta_shares(*ctx.rule, m);
    std::vector<float> delta(static_cast<size_t>(ne0)), mag(static_cast<size_t>(ne0)), work(static_cast<size_t>(ne0));
    for (int64_t r = first; r < end; ++r) {
        const float * p0 = row_of(ctx, 0, r);
        float * out = merged_row(ctx, r);
        for (size_t i = 1; i < m; ++i) {
            const float * pi = row_of(ctx, i, r);
            for (int64_t e = 0; e < ne0; ++e) {
                delta[e] = pi[e] - p0[e];
                mag[e] = std::fabs(delta[e]);
            }
            work = mag;
            const float lo = select_at(work, low);
            const float hi = top > 0 ? select_at(work, ne0 - top) : std::numeric_limits<float>::infinity();
            for (int64_t e = 0; e < ne0; ++e)
                if (lo <= mag[e] && mag[e] < hi) out[e] += delta[e] * s[i];
        }
    }
    return ctx.merged;
}

const float * kernel_della(const KernelContext & ctx, int64_t first, int64_t end) {
    copy_rows(ctx, 0, first, end);
    const size_t m = ctx.participants.size();
    if (m < 2 || ctx.ne0 <= 0) return ctx.merged;
    const int64_t ne0 = ctx.ne0;
    const float e0 = std::clamp(ctx.rule->param, 0.0f, 0.95f);
    const float eps = std::min({0.15f, e0, 0.95f - e0});
    const std::vector<float> s = delta_shares(*ctx.rule, m);
    std::vector<float> delta(static_cast<size_t>(ne0)), mag(static_cast<size_t>(ne0));
    std::vector<int64_t> order(static_cast<size_t>(ne0));
    for (int64_t r = first; r < end; ++r) {
        Mt64 gen(mix((uint64_t(ctx.chunk_start + r) * 40503u) ^ ctx.tensor_seed));
        const float * p0 = row_of(ctx, 0, r);
        float * out = merged_row(ctx, r);
        for (size_t i = 1; i < m; ++i) {
            const float * pi = row_of(ctx, i, r);
            for (int64_t e = 0; e < ne0; ++e) {
                delta[e] = pi[e] - p0[e];
                mag[e] = std::fabs(delta[e]);
                order[e] = e;
            }
            // ascending magnitude; equal magnitudes by element index, so every sort gives the same ranks
            std::sort(order.begin(), order.end(), [&](int64_t x, int64_t y) {
                return mag[x] < mag[y] || (!(mag[y] < mag[x]) && x < y);
            });
            for (int64_t j = 0; j < ne0; ++j) {
                const int64_t e = order[j];
                const float f = ne0 >= 2 ? 1.0f - 2.0f * (float(j) / float(ne0 - 1)) : 0.0f;
                const float pj = f * eps + e0;
                const float u = uniform(gen);
                if (u < pj) continue;
                out[e] += (delta[e] * s[i]) / (1.0f - pj);
            }
        }
    }
    return ctx.merged;
}

const float * kernel_median(const KernelContext & ctx, int64_t first, int64_t end) {
    const size_t m = ctx.participants.size();
    const int64_t off = first * ctx.ne0, n = (end - first) * ctx.ne0;
    std::vector<float> v(m);
    for (int64_t e = 0; e < n; ++e) {
        for (size_t i = 0; i < m; ++i) {
            // insertion sort: at most 8 values, and safe with NaN (it only ever stops early)
            const float x = ctx.participants[i][off + e];
            size_t j = i;
            while (j > 0 && x < v[j - 1]) {
                v[j] = v[j - 1];
                --j;
            }
            v[j] = x;
        }
        ctx.merged[off + e] = (m % 2 == 1) ? v[m / 2] : (v[m / 2 - 1] + v[m / 2]) * 0.5f;
    }
    return ctx.merged;
}

const float * kernel_nearswap(const KernelContext & ctx, int64_t first, int64_t end) {
    const float t = std::max(1e-9f, ctx.rule->param);
    const int64_t off = first * ctx.ne0, n = (end - first) * ctx.ne0;
    const float * a = ctx.participants[0] + off;
    const float * b = ctx.participants[1] + off;
    float * out = ctx.merged + off;
    for (int64_t e = 0; e < n; ++e) {
        const float d = b[e] - a[e];
        const float w = (d == 0.0f || std::isnan(d)) ? 1.0f : std::min(1.0f, t / std::fabs(d));
        out[e] = a[e] * (1.0f - w) + b[e] * w;
    }
    return ctx.merged;
}

constexpr std::array<MethodInfo, METHOD_COUNT> kMethodRows = {{
    {"linear", ArgSlot::none, false, 0.0f, ArgSlot::first, 1, kernel_linear},
    {"slerp", ArgSlot::first, true, 0.5f, ArgSlot::none, 2, kernel_slerp},
    {"ties", ArgSlot::first, true, 0.5f, ArgSlot::second, 1, kernel_ties},
    {"dare", ArgSlot::first, true, 0.5f, ArgSlot::second, 1, kernel_dare},
    {"pick", ArgSlot::first, false, 0.0f, ArgSlot::none, 1, kernel_pick},
    {"chaos", ArgSlot::first, true, 0.5f, ArgSlot::none, 1, kernel_chaos},
    {"task", ArgSlot::first, true, 1.0f, ArgSlot::second, 1, kernel_task},
    {"breadcrumbs", ArgSlot::first, true, 0.8f, ArgSlot::second, 1, kernel_breadcrumbs},
    {"della", ArgSlot::first, true, 0.4f, ArgSlot::second, 1, kernel_della},
    {"median", ArgSlot::none, false, 0.0f, ArgSlot::none, 1, kernel_median},
    {"nearswap", ArgSlot::first, true, 0.001f, ArgSlot::none, 2, kernel_nearswap},
}};

constexpr bool keyword_is(const char * a, const char * b) {
    while (*a && *a == *b) { ++a; ++b; }
    return *a == *b;
}

// The rows must stay in MergeMethod order: the enum value indexes the table.
static_assert(keyword_is(kMethodRows[METHOD_LINEAR].keyword, "linear"));
static_assert(keyword_is(kMethodRows[METHOD_SLERP].keyword, "slerp"));
static_assert(keyword_is(kMethodRows[METHOD_TIES].keyword, "ties"));
static_assert(keyword_is(kMethodRows[METHOD_DARE].keyword, "dare"));
static_assert(keyword_is(kMethodRows[METHOD_PICK].keyword, "pick"));
static_assert(keyword_is(kMethodRows[METHOD_CHAOS].keyword, "chaos"));
static_assert(keyword_is(kMethodRows[METHOD_TASK].keyword, "task"));
static_assert(keyword_is(kMethodRows[METHOD_BREADCRUMBS].keyword, "breadcrumbs"));
static_assert(keyword_is(kMethodRows[METHOD_DELLA].keyword, "della"));
static_assert(keyword_is(kMethodRows[METHOD_MEDIAN].keyword, "median"));
static_assert(keyword_is(kMethodRows[METHOD_NEARSWAP].keyword, "nearswap"));

// A standard normal draw (Box-Muller, cosine branch; two uniforms per draw).
float standard_normal(Mt64 & gen) {
    float u1 = 0.0f;
    do u1 = uniform(gen); while (u1 <= 0.0f);
    const float u2 = uniform(gen);
    return std::sqrt(-2.0f * float(sampler_log(u1))) * float(sampler_cos_turns(u2));
}

}  // namespace

const std::array<MethodInfo, METHOD_COUNT> kMethods = kMethodRows;

float gamma_variate(Mt64 & gen, float shape) {
    if (!(shape > 0.0f)) return 0.0f;
    const float a = shape < 1.0f ? shape + 1.0f : shape;
    const float d = a - 1.0f / 3.0f;
    const float c = 1.0f / std::sqrt(9.0f * d);
    float value = 0.0f;
    for (;;) {
        const float x = standard_normal(gen);
        float v = 1.0f + c * x;
        if (v <= 0.0f) continue;
        v = v * v * v;
        const float u = uniform(gen);
        const float x2 = x * x;
        if (u < 1.0f - 0.0331f * x2 * x2 ||
            float(sampler_log(u)) < 0.5f * x2 + d * (1.0f - v + float(sampler_log(v)))) {
            value = d * v;
            break;
        }
    }
    if (shape < 1.0f) value *= float(sampler_exp(double(1.0f / shape) * sampler_log(uniform(gen))));  // u^(1/shape)
    return value;
}

void merge_rows(const KernelContext & ctx, int64_t first, int64_t end) {
    if (first >= end || ctx.participants.empty()) return;
    const int32_t method = ctx.rule->method;
    // the parser and the plan never send anything else; a stray value, or fewer participants than the method
    // needs, keeps the base rather than crash
    const bool runs = method >= 0 && method < METHOD_COUNT &&
                      ctx.participants.size() >= size_t(kMethods[size_t(method)].min_sources);
    const float * merged = runs ? kMethods[size_t(method)].kernel(ctx, first, end) : copy_rows(ctx, 0, first, end);
    encode_rows(ctx.out_type, merged + first * ctx.ne0, ctx.out_bytes + size_t(first) * ctx.row_size,
                end - first, ctx.ne0, ctx.row_size);
}

}  // namespace cuvara
