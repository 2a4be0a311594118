// The argument conventions every handler shares, and the lexical path cleaning of fs.write.
#include <gtest/gtest.h>

#include <cmath>

#include "rpc.h"
#include "store.h"

using cuvara::Json;

namespace {

// Each row reads one key through all the readers. The number reader gets the fallback 7, so a 7 in
// the table means the value did not count as a number.
TEST(ArgumentReaders, StringNumberAndBooleanConventions) {
    const Json args = Json::parse(R"({"s":"text","i":2,"half":0.5,"big":1e21,"tiny":1e-7,"neg":-3.25,
        "t":true,"f":false,"n":null,"a":[1],"o":{"x":1},"ns":"2.5","nsx":"2.5x","nsp":"+4","nse":"1e3",
        "nsblank":" 1","empty":"","huge":9007199254740993,"nspm":"+-4","nsmp":"-+4"})");
    struct Case { const char * key; std::string str; double number; int boolean; };  // boolean -1: default
    // Numbers become text without an exponent, so 1e-7 reads as "0.0000001". Strings count as
    // numbers only as a whole: "1e3" gives 1000, but "2.5x" gives the fallback rather than 2.5,
    // and so does " 1" with its leading blank.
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
        // Asking with both defaults tells a real false, which stays false under either, from a
        // missing value, which follows the default.
        EXPECT_EQ(cuvara::argBool(args, c.key, true), c.boolean == -1 ? true : c.boolean == 1) << c.key;
        EXPECT_EQ(cuvara::argBool(args, c.key, false), c.boolean == -1 ? false : c.boolean == 1) << c.key;
    }
    // readers never fault on a non-object
    EXPECT_EQ(cuvara::argString(Json::array(), "x"), "");
    EXPECT_EQ(cuvara::num(Json(nullptr), "x", 3), 3);
}

TEST(FsWritePaths, LexicalCleaning) {
    // A ".." removes the part before it; with none left it stays in a relative path and is dropped
    // at the root. So "a/b/../../.." uses two on b and a and keeps the third, while "/../b"
    // becomes "/b".
    const std::pair<const char *, const char *> cases[] = {
        {"a/b", "a/b"}, {"a//b/", "a/b"}, {"./a/./b", "a/b"}, {"a/../b", "b"}, {"a/../../b", "../b"},
        {"/../b", "/b"}, {"/a/..", "/"}, {"", "."}, {"..", ".."}, {"../../x", "../../x"}, {"a/b/../../..", ".."},
    };
    for (const auto & [in, out] : cases) EXPECT_EQ(cuvara::cleanPath(in), out) << in;
}

}  // namespace
