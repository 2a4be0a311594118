// The argument conventions every handler shares, the shared text rules, and the lexical path cleaning of
// fs.write.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "rpc.h"
#include "store.h"
#include "text.h"

using cuvara::Json;

namespace {

TEST(ArgumentReaders, StringNumberAndBooleanConventions) {
    const Json args = Json::parse(R"({"s":"text","i":2,"half":0.5,"big":1e21,"tiny":1e-7,"neg":-3.25,
        "t":true,"f":false,"n":null,"a":[1],"o":{"x":1},"ns":"2.5","nsx":"2.5x","nsp":"+4","nse":"1e3",
        "nsblank":" 1","empty":"","huge":9007199254740993,"nspm":"+-4","nsmp":"-+4"})");
    struct Case { const char * key; std::string str; double number; int boolean; };  // boolean -1: default
    const Case cases[] = {
        {"s", "text", 7, -1},
        {"i", "2", 2, -1},
        {"half", "0.5", 0.5, -1},
        {"big", "1000000000000000000000", 1e21, -1},
        {"tiny", "0.0000001", 1e-7, -1},
        {"neg", "-3.25", -3.25, -1},
        {"t", "", 7, 1},
        {"f", "", 7, 0},
        {"n", "", 7, -1},
        {"a", "", 7, -1},
        {"o", "", 7, -1},
        {"ns", "2.5", 2.5, -1},
        {"nsx", "2.5x", 7, -1},
        {"nsp", "+4", 4, -1},
        {"nse", "1e3", 1000, -1},
        {"nsblank", " 1", 7, -1},
        {"empty", "", 7, -1},
        {"absent", "", 7, -1},
        {"huge", "9007199254740992", 9007199254740992.0, -1},  // read as a double, as every number is
        {"nspm", "+-4", 7, -1},
        {"nsmp", "-+4", 7, -1},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(cuvara::argString(args, c.key), c.str) << c.key;
        EXPECT_EQ(cuvara::num(args, c.key, 7), c.number) << c.key;
        EXPECT_EQ(cuvara::argBool(args, c.key, true), c.boolean == -1 ? true : c.boolean == 1) << c.key;
        EXPECT_EQ(cuvara::argBool(args, c.key, false), c.boolean == -1 ? false : c.boolean == 1) << c.key;
    }
    // readers never fault on a non-object
    EXPECT_EQ(cuvara::argString(Json::array(), "x"), "");
    EXPECT_EQ(cuvara::num(Json(nullptr), "x", 3), 3);
}

TEST(TextRules, TrimAffixesCutsAndClamp) {
    const std::pair<const char *, const char *> trims[] = {
        {"  a b \t\r\n", "a b"}, {"\f\va\v", "a"}, {" \t ", ""}, {"", ""}, {"x", "x"},
    };
    for (const auto & [in, out] : trims) EXPECT_EQ(cuvara::trimBlanks(in), out) << in;
    EXPECT_FALSE(cuvara::isBlank('\0'));

    struct Affix { const char * s, * part; bool starts, ends; };
    const Affix affixes[] = {
        {"model.gguf", ".gguf", false, true}, {"https://x", "https://", true, false}, {"ab", "abc", false, false},
        {"", "", true, true}, {"abc", "", true, true}, {"gguf", ".gguf", false, false},
    };
    for (const auto & a : affixes) {
        EXPECT_EQ(cuvara::startsWith(a.s, a.part), a.starts) << a.s << " / " << a.part;
        EXPECT_EQ(cuvara::endsWith(a.s, a.part), a.ends) << a.s << " / " << a.part;
    }

    // A kept error never starts inside a character: "é" is two bytes, the cut would fall between them.
    std::string accented = "é" + std::string(cuvara::keptErrorBytes - 1, 'x');
    EXPECT_EQ(cuvara::keptError(accented), std::string(cuvara::keptErrorBytes - 1, 'x'));
    EXPECT_EQ(cuvara::keptError("short"), "short");

    const long long top = std::numeric_limits<long long>::max(), bottom = std::numeric_limits<long long>::min();
    const std::pair<double, long long> clamps[] = {
        {2.9, 2}, {-2.9, -2}, {0, 0}, {1e19, top}, {-1e19, bottom}, {9.2e18, 9200000000000000000LL},
        {std::numeric_limits<double>::infinity(), top}, {-std::numeric_limits<double>::infinity(), bottom},
        {std::nan(""), 0},
    };
    for (const auto & [in, out] : clamps) EXPECT_EQ(cuvara::clampToInt64(in), out) << in;
}

TEST(FsWritePaths, LexicalCleaning) {
    const std::pair<const char *, const char *> cases[] = {
        {"a/b", "a/b"}, {"a//b/", "a/b"}, {"./a/./b", "a/b"}, {"a/../b", "b"}, {"a/../../b", "../b"},
        {"/../b", "/b"}, {"/a/..", "/"}, {"", "."}, {"..", ".."}, {"../../x", "../../x"}, {"a/b/../../..", ".."},
    };
    for (const auto & [in, out] : cases) EXPECT_EQ(cuvara::cleanPath(in), out) << in;
}

}  // namespace
