// The platform layer's system facts, folders and files, checked against what the system reports through other
// calls. Built for Linux and for Windows (run under Wine there); the cases that need one system's own facts are
// compiled for that system only.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform.h"
#include "testkit.h"

namespace {

TEST(Platform, SystemFacts) {
    platform::Memory m = platform::memory();
    EXPECT_GT(m.total, 0);
    EXPECT_GT(m.available, 0);
    EXPECT_LE(m.available, m.total);

    int logical = platform::logicalCores(), physical = platform::physicalCores();
    EXPECT_GE(logical, 1);
    EXPECT_GE(physical, 1);
#ifdef _WIN32
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    EXPECT_LE(logical, static_cast<int>(si.dwNumberOfProcessors));
    EXPECT_LE(physical, static_cast<int>(si.dwNumberOfProcessors));
    EXPECT_STREQ(platform::programSuffix, ".exe");
#else
    long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    EXPECT_EQ(m.total / page, pages);  // MemTotal is the physical page count, rounded to KiB
    EXPECT_LE(physical, sysconf(_SC_NPROCESSORS_CONF));
    EXPECT_STREQ(platform::programSuffix, "");
#endif

    testkit::TempDir dir;
    EXPECT_GT(platform::diskFree(dir.path()), 0);
    EXPECT_EQ(platform::diskFree(dir / "missing"), -1);

    unsigned char a[16] = {}, b[16] = {};
    ASSERT_TRUE(platform::randomBytes(a, sizeof a));
    ASSERT_TRUE(platform::randomBytes(b, sizeof b));
    EXPECT_NE(std::string(a, a + 16), std::string(b, b + 16));
}

#ifdef _WIN32

std::string env(const char * name) {
    const char * v = getenv(name);
    return v ? v : "";
}

std::wstring wideOf(const std::string & s) {
    wchar_t w[1024];
    MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w, 1024);
    return w;
}

TEST(Platform, HomeProgramAndWebViewFolders) {
    // the profile folder, whatever HOME says; the program's own folder; the web view's under local app data
    EXPECT_FALSE(platform::homeFolder().empty());
    EXPECT_EQ(platform::homeFolder(), env("USERPROFILE"));
    char exe[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, exe, MAX_PATH);
    ASSERT_GT(n, 0u);
    std::string folder(exe, n);
    folder.resize(folder.find_last_of('\\'));
    EXPECT_EQ(platform::executableFolder(), folder);

    std::string saved = env("LOCALAPPDATA");
    struct Case { const char * value; std::string folder; };
    const Case cases[] = {
        {"C:\\Users\\u\\AppData\\Local", "C:\\Users\\u\\AppData\\Local\\Cuvara\\WebView2"},
        {"C:\\Daten \xC3\xA9\xE6\xA8\xA1", "C:\\Daten \xC3\xA9\xE6\xA8\xA1\\Cuvara\\WebView2"},  // "é模" survive
        {"", "Cuvara\\WebView2"},  // unset: relative to the current folder
    };
    for (const Case & c : cases) {
        SetEnvironmentVariableW(L"LOCALAPPDATA", *c.value ? wideOf(c.value).c_str() : nullptr);
        EXPECT_EQ(platform::webViewDataFolder(), c.folder) << c.value;
    }
    SetEnvironmentVariableA("LOCALAPPDATA", saved.empty() ? nullptr : saved.c_str());
}

TEST(Platform, FlushAndLockFiles) {
    testkit::TempDir dir;
    const std::string path = dir / "caf\xC3\xA9.lock";
    {
        platform::FileLock first(path);
        ASSERT_EQ(first.error(), 0);
        // held: another handle on the same file cannot lock it
        HANDLE other = CreateFileW(wideOf(path).c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                   nullptr);
        ASSERT_NE(other, INVALID_HANDLE_VALUE);
        OVERLAPPED whole{};
        EXPECT_FALSE(LockFileEx(other, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                                &whole));
        CloseHandle(other);
    }
    platform::FileLock again(path);  // the first let go when it ended
    EXPECT_EQ(again.error(), 0);
    platform::FileLock nowhere(dir / "missing\\folder\\x.lock");
    EXPECT_NE(nowhere.error(), 0);

    testkit::write_file(dir / "data", "bytes");
    int fd = _open((dir.path() + "\\data").c_str(), _O_RDWR | _O_BINARY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(platform::syncFile(fd), 0);
    _close(fd);
}

#else

TEST(Platform, HomeProgramAndWebViewFolders) {
    EXPECT_EQ(platform::executableFolder(), testkit::build_dir() + "/tests/host");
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


#endif

}  // namespace
