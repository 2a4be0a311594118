// The host's shared text rules and its fixed patterns, linked in directly: built for Linux and for Windows,
// where the patterns run on the cross-built PCRE2.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pattern.h"
#include "platform.h"
#include "text.h"

namespace {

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

// Paths split at every separator the system accepts and join with its own: "/" on Linux, where a backslash
// is part of a name; on Windows either splits and a backslash joins.
TEST(PathNames, SplitAndJoinAtTheSystemsSeparators) {
    const bool windows = platform::pathSeparator == '\\';
    struct Case {
        const char * what;
        std::string got, onLinux, onWindows;
    };
    const Case cases[] = {
        {"clean", cuvara::cleanPath("a/b/../c"), "a/c", "a\\c"},
        {"clean", cuvara::cleanPath("a\\.\\b"), "a\\.\\b", "a\\b"},
        {"clean", cuvara::cleanPath("/x//y/"), "/x/y", "\\x\\y"},
        {"clean", cuvara::cleanPath("/.."), "/", "\\"},
        {"clean", cuvara::cleanPath("C:/m/../n.gguf"), "C:/n.gguf", "C:\\n.gguf"},
        {"clean", cuvara::cleanPath("Z:\\tmp\\..\\a.gguf"), "Z:\\tmp\\..\\a.gguf", "Z:\\a.gguf"},
        {"clean", cuvara::cleanPath(""), ".", "."},
        {"join", cuvara::joinPath("", "x"), "x", "x"},
        {"join", cuvara::joinPath("/a", "b"), "/a/b", "/a\\b"},
        {"join", cuvara::joinPath("/a/", "b"), "/a/b", "/a/b"},
        {"join", cuvara::joinPath("Z:\\bin", "engine"), "Z:\\bin/engine", "Z:\\bin\\engine"},
        {"join", cuvara::joinPath("Z:\\bin\\", "x.exe"), "Z:\\bin\\/x.exe", "Z:\\bin\\x.exe"},
        {"base", cuvara::baseName("/a/b.gguf"), "b.gguf", "b.gguf"},
        {"base", cuvara::baseName("Z:\\m\\b.gguf"), "Z:\\m\\b.gguf", "b.gguf"},
        {"base", cuvara::baseName("C:/m\\x/b.gguf"), "b.gguf", "b.gguf"},
        {"base", cuvara::baseName("plain"), "plain", "plain"},
        {"base", cuvara::baseName("dir/"), "", ""},
        {"dir", cuvara::dirName("/a/b"), "/a", "\\a"},
        {"dir", cuvara::dirName("/b"), "/", "\\"},
        {"dir", cuvara::dirName("b"), ".", "."},
        {"dir", cuvara::dirName("Z:\\m\\b.gguf"), ".", "Z:\\m"},
        {"dir", cuvara::dirName("x/./y//z"), "x/y", "x\\y"},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(cases[i].got, windows ? cases[i].onWindows : cases[i].onLinux) << cases[i].what << " case " << i;
}

TEST(Pattern, MatchesAroundBytesThatAreNotUtf8) {
    cuvara::Pattern verdict(R"(^(OK|FAILED): (.*)$)", true);
    auto m = verdict.match("---- recipe ----\nname \xFF\xFE\n----------------\nFAILED: bad tensor\ntensors=0\n");
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[2], "bad tensor");
}

TEST(Pattern, UnicodeClassesAndRepair) {
    // letters and digits of every script are \p{L} and \p{N}; the rest is replaced
    const cuvara::Pattern unsafe(R"([^\p{L}\p{N}._ +-])");
    const std::pair<const char *, const char *> cases[] = {
        {"mod\xC3\xA8le (2).gguf", "mod\xC3\xA8le _2_.gguf"},
        {"\xE6\xA8\xA1\xE5\x9E\x8B/\xD9\xA3", "\xE6\xA8\xA1\xE5\x9E\x8B_\xD9\xA3"},  // "模型/٣": Arabic-Indic three
        {"a\tb", "a_b"},
        {"", ""},
    };
    for (const auto & [in, out] : cases) EXPECT_EQ(unsafe.replaceAll(in, "_"), out) << in;
    EXPECT_EQ(cuvara::repairUtf8("ok \xFF\xC3 \xC3\xA9", "_"), "ok __ \xC3\xA9");
    const cuvara::Pattern digits(R"(\d+)");
    auto all = digits.matchAll("a1 b22 \xD9\xA3");
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2][0], "\xD9\xA3");
}

}  // namespace
