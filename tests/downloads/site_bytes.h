// The transfer site's file contents: deterministic bytes, so that the suite can recompute what the site
// serves and check what arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline std::string siteBytes(size_t size, uint64_t seed) {
    std::string s(size, '\0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        s[i] = char(x >> 24);
    }
    return s;
}
