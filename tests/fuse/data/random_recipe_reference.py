#!/usr/bin/env python3
"""Independent reference for cuvara-fuse's random recipes, written from the description of the generator
(not from the C++ code). Prints the recipe for: sources layers seed out_type. Used once to produce the expected
texts in random_recipe_test.cpp; rerun it to check a new expectation."""
import sys

M64 = (1 << 64) - 1


def mix(z):
    z = (z + 0x9E3779B97F4A7C15) & M64
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return z ^ (z >> 31)


class MT64:
    """MT19937-64 with the reference parameters and seeding."""
    N, M = 312, 156

    def __init__(self, seed):
        self.mt = [0] * self.N
        self.mt[0] = seed & M64
        for i in range(1, self.N):
            prev = self.mt[i - 1]
            self.mt[i] = (6364136223846793005 * (prev ^ (prev >> 62)) + i) & M64
        self.i = self.N

    def next(self):
        if self.i >= self.N:
            upper, lower = 0xFFFFFFFF80000000, 0x7FFFFFFF
            for k in range(self.N):
                x = (self.mt[k] & upper) | (self.mt[(k + 1) % self.N] & lower)
                xa = x >> 1
                if x & 1:
                    xa ^= 0xB5026F5AA96619E9
                self.mt[k] = self.mt[(k + self.M) % self.N] ^ xa
            self.i = 0
        y = self.mt[self.i]
        self.i += 1
        y ^= (y >> 29) & 0x5555555555555555
        y ^= (y << 17) & 0x71D67FFFEDA60000
        y ^= (y << 37) & 0xFFF7EEE000000000
        y ^= y >> 43
        return y & M64


def recipe(sources, layers, seed, out_type):
    g = MT64(mix(seed))

    def u():
        return float(g.next()) * 2.0 ** -64  # int -> nearest double, then the exact power of two

    def rint(a, b):
        r = b - a + 1
        if r == 1:
            return a
        w = 0
        while (1 << w) < r:
            w += 1
        while True:
            v = g.next() & ((1 << w) - 1)
            if v < r:
                return a + v

    def weights(n):
        c = [u() * 0.85 + 0.15 for _ in range(n)]
        s = 0.0
        for x in c:
            s += x
        return ",".join("%.2f" % (x / s) for x in c)

    out = []
    out.append("# Cuvara random blend - seed %d" % seed)
    out.append("name Cuvara Blend %d" % (seed % 100000))
    out.append("out " + out_type)
    out.append("seed %d" % seed)
    if sources <= 1:
        out.append("default pick 0")
        return "".join(line + "\n" for line in out)
    out.append("default linear " + weights(sources))
    n_layers = layers if layers > 0 else 16
    hi = max(2, n_layers // 3)
    alt = "nearswap 0.002" if sources == 2 else "median"
    della = 0.30000000000000004
    start = 0
    while start < n_layers:
        span = rint(2, hi)
        span = min(span, n_layers - start)
        if span < 2:
            span = 1
        end = start + span
        m = rint(0, 3) if (start < 2 or end > n_layers - 2) else rint(0, 9)
        line = "layers %d-%d " % (start, end - 1)
        if m == 0:
            line += "linear " + weights(sources)
        elif m == 1:
            line += "slerp %.2f" % (u() * 0.5 + 0.25)
        elif m == 2:
            line += "ties %.2f " % (u() * 0.4 + 0.4) + weights(sources)
        elif m == 3:
            a = u() * 0.4 + 0.1
            b = u() * 0.4 + 0.5
            line += "slerp %.2f>%.2f" % (a, b)
        elif m == 4:
            line += "dare %.2f " % (u() * 0.25 + 0.05) + weights(sources)
        elif m == 5:
            line += "della %.2f " % (u() * della + 0.1) + weights(sources)
        elif m == 6:
            line += "breadcrumbs %.2f " % (u() * della + 0.6) + weights(sources)
        elif m == 7:
            line += "task %.2f " % (u() * 0.5 + 0.4) + weights(sources)
        elif m == 8:
            line += alt
        else:
            line += "chaos %.2f" % (u() * 0.2 + 0.05)
        out.append(line)
        start = end
    out.append("tensor *attn_q* slerp %.2f" % (u() * 0.5 + 0.25))
    out.append("tensor token_embd* pick 0")
    out.append("tensor output* pick 0")
    out.append("tensor *norm* linear " + weights(sources))
    return "".join(line + "\n" for line in out)


if __name__ == "__main__":
    if len(sys.argv) == 2 and sys.argv[1] == "--self-test":
        g = MT64(5489)
        for _ in range(9999):
            g.next()
        assert g.next() == 9981545732273789042, "MT19937-64 reference value"
        print("ok")
    else:
        s, n, seed, t = sys.argv[1:5]
        sys.stdout.write(recipe(int(s), int(n), int(seed), t))
