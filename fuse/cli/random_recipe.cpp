// The random recipe generator: a seeded draw of a linear default, layer ranges with random methods, and fixed
// rules for query projections, embeddings, output head and norms. The order of the draws is part of the
// output's contract: changing it changes every recipe a seed has ever given.
#include "random_recipe.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "random.h"

namespace cuvara {

namespace {

class Draws {
public:
    explicit Draws(uint64_t seed) : gen_(mix(seed)) {}

    // [0, 1]: the next output rounded to the nearest double, times 2^-64
    double u() { return static_cast<double>(gen_()) * 0x1p-64; }

    // uniform in [a, b] by rejection on the low bits; no draw when the range holds one value
    int64_t integer(int64_t a, int64_t b) {
        const uint64_t range = uint64_t(b - a) + 1;
        if (range == 1) return a;
        int bits = 0;
        while (bits < 64 && (uint64_t(1) << bits) < range) ++bits;
        const uint64_t mask = bits == 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
        for (;;) {
            uint64_t v = gen_() & mask;
            if (v < range) return a + int64_t(v);
        }
    }

    // n shares drawn in [0.15, 1], normalised and written "%.2f" joined by commas
    std::string weights(int32_t n) {
        std::vector<double> c(size_t(std::max(n, 0)));
        double sum = 0.0;
        for (double & x : c) x = u() * 0.85 + 0.15;
        for (double x : c) sum += x;
        std::string out;
        for (size_t i = 0; i < c.size(); ++i) {
            if (i) out += ',';
            out += fixed2(c[i] / sum);
        }
        return out;
    }

    static std::string fixed2(double v) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.2f", v);
        return buf;
    }

private:
    Mt64 gen_;
};

// The double just above 0.3 (0x3FD3333333333334): the della and breadcrumbs scale.
constexpr double kScale03 = 0.30000000000000004;

}  // namespace

std::string random_recipe(int32_t sources, int32_t layers, uint64_t seed, const std::string & out_type) {
    Draws d(seed);
    const std::string s = std::to_string(seed);
    std::string text = "# Cuvara random blend - seed " + s + "\n";
    text += "name Cuvara Blend " + std::to_string(seed % 100000) + "\n";
    text += "out " + out_type + "\n";
    text += "seed " + s + "\n";
    if (sources <= 1) return text + "default pick 0\n";
    text += "default linear ";
    text += d.weights(sources) + "\n";

    const int64_t n_layers = layers > 0 ? layers : 16;
    const int64_t hi = std::max<int64_t>(2, n_layers / 3);
    const std::string alt = sources == 2 ? "nearswap 0.002" : "median";
    for (int64_t start = 0; start < n_layers;) {
        int64_t span = std::min(d.integer(2, hi), n_layers - start);
        if (span < 2) span = 1;
        const int64_t end = start + span;
        // the first and the last two layers only get the gentler methods 0 to 3
        const int64_t m = (start < 2 || end > n_layers - 2) ? d.integer(0, 3) : d.integer(0, 9);
        text += "layers " + std::to_string(start) + "-" + std::to_string(end - 1) + " ";
        // every draw is a statement of its own: the operands of + have no evaluation order
        auto with_weights = [&](const char * method, double param) {
            text += method;
            text += Draws::fixed2(param);
            text += ' ';
            text += d.weights(sources);
        };
        switch (m) {
            case 0: text += "linear "; text += d.weights(sources); break;
            case 1: text += "slerp "; text += Draws::fixed2(d.u() * 0.5 + 0.25); break;
            case 2: with_weights("ties ", d.u() * 0.4 + 0.4); break;
            case 3: {
                const double from = d.u() * 0.4 + 0.1;
                const double to = d.u() * 0.4 + 0.5;
                text += "slerp " + Draws::fixed2(from) + ">" + Draws::fixed2(to);
                break;
            }
            case 4: with_weights("dare ", d.u() * 0.25 + 0.05); break;
            case 5: with_weights("della ", d.u() * kScale03 + 0.1); break;
            case 6: with_weights("breadcrumbs ", d.u() * kScale03 + 0.6); break;
            case 7: with_weights("task ", d.u() * 0.5 + 0.4); break;
            case 8: text += alt; break;
            default: text += "chaos "; text += Draws::fixed2(d.u() * 0.2 + 0.05); break;
        }
        text += "\n";
        start = end;
    }
    text += "tensor *attn_q* slerp ";
    text += Draws::fixed2(d.u() * 0.5 + 0.25) + "\n";
    text += "tensor token_embd* pick 0\n";
    text += "tensor output* pick 0\n";
    text += "tensor *norm* linear ";
    text += d.weights(sources) + "\n";
    return text;
}

}  // namespace cuvara
