// The Linux platform layer's system facts, checked against what the kernel reports directly.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

#include "platform.h"
#include "testkit.h"

namespace {

TEST(Platform, SystemFacts) {
    platform::Memory m = platform::memory();
    EXPECT_GT(m.total, 0);
    EXPECT_GT(m.available, 0);
    EXPECT_LE(m.available, m.total);
    long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    EXPECT_EQ(m.total / page, pages);  // MemTotal is the physical page count, rounded to KiB

    int logical = platform::logicalCores(), physical = platform::physicalCores();
    EXPECT_GE(logical, 1);
    EXPECT_GE(physical, 1);
    EXPECT_LE(physical, sysconf(_SC_NPROCESSORS_CONF));

    testkit::TempDir dir;
    EXPECT_GT(platform::diskFree(dir.path()), 0);
    EXPECT_EQ(platform::diskFree(dir / "missing"), -1);

    unsigned char a[16] = {}, b[16] = {};
    ASSERT_TRUE(platform::randomBytes(a, sizeof a));
    ASSERT_TRUE(platform::randomBytes(b, sizeof b));
    EXPECT_NE(std::string(a, a + 16), std::string(b, b + 16));

    EXPECT_EQ(platform::executableFolder(), testkit::build_dir() + "/tests/host");
}

TEST(Platform, HomeAndWebViewFolders) {
    struct Case { const char * home; const char * xdg; std::string homeOut, webview; };
    const Case cases[] = {
        {"/h/u", nullptr, "/h/u", "/h/u/.local/share/Cuvara/webview"},
        {"/h/u", "/data", "/h/u", "/data/Cuvara/webview"},
        {"/h/u", "relative", "/h/u", "/h/u/.local/share/Cuvara/webview"},  // a relative XDG value is ignored
    };
    std::string savedHome = getenv("HOME") ? getenv("HOME") : "";
    for (const auto & c : cases) {
        setenv("HOME", c.home, 1);
        if (c.xdg) setenv("XDG_DATA_HOME", c.xdg, 1);
        else unsetenv("XDG_DATA_HOME");
        EXPECT_EQ(platform::homeFolder(), c.homeOut);
        EXPECT_EQ(platform::webViewDataFolder(), c.webview);
    }
    unsetenv("HOME");  // the password database's entry
    EXPECT_FALSE(platform::homeFolder().empty());
    setenv("HOME", savedHome.c_str(), 1);
}

}  // namespace
