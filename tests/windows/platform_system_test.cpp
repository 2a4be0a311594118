// The Windows platform layer's system facts and files, checked against what Windows reports through other
// calls. Built for Windows only and run under Wine.
#include <gtest/gtest.h>

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdlib>
#include <string>

#include "platform.h"
#include "testkit.h"

namespace {

// The length of -1 makes the conversion include the closing zero, which is what lets the array be
// returned as a string. The text must therefore fit in 1024 wide characters with that zero.
std::wstring wideOf(const std::string & s) {
    wchar_t w[1024];
    MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w, 1024);
    return w;
}

// An unset variable comes back as the empty string, so callers can't tell it from one set to
// nothing.
std::string env(const char * name) {
    const char * v = getenv(name);
    return v ? v : "";
}

TEST(WindowsPlatform, SystemFacts) {
    platform::Memory m = platform::memory();
    EXPECT_GT(m.total, 0);
    EXPECT_GT(m.available, 0);
    EXPECT_LE(m.available, m.total);

    SYSTEM_INFO si;
    GetSystemInfo(&si);
    int logical = platform::logicalCores(), physical = platform::physicalCores();
    EXPECT_GE(logical, 1);
    EXPECT_LE(logical, static_cast<int>(si.dwNumberOfProcessors));
    EXPECT_GE(physical, 1);
    EXPECT_LE(physical, static_cast<int>(si.dwNumberOfProcessors));

    testkit::TempDir dir;
    EXPECT_GT(platform::diskFree(dir.path()), 0);
    // A folder that does not exist gives -1, which keeps a failed query apart from a full disk's
    // 0.
    EXPECT_EQ(platform::diskFree(dir / "missing"), -1);

    unsigned char a[16] = {}, b[16] = {};
    ASSERT_TRUE(platform::randomBytes(a, sizeof a));
    ASSERT_TRUE(platform::randomBytes(b, sizeof b));
    // Both buffers start as zeros, so a call that reported success without writing anything would
    // leave them equal and fail here. Two truly random draws of 16 bytes practically never match.
    EXPECT_NE(std::string(a, a + 16), std::string(b, b + 16));

    EXPECT_STREQ(platform::programSuffix, ".exe");
}

TEST(WindowsPlatform, Folders) {
    // the profile folder, whatever HOME says; the program's own folder; the web view's beside local app data
    EXPECT_FALSE(platform::homeFolder().empty());
    EXPECT_EQ(platform::homeFolder(), env("USERPROFILE"));
    char exe[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, exe, MAX_PATH);
    ASSERT_GT(n, 0u);
    std::string folder(exe, n);
    // Cuts the path before its last backslash, so C:\a\x.exe becomes C:\a with no separator at the
    // end.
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
        // A null value deletes the variable, so the empty case runs with it unset. The wide string
        // is a temporary that lives until the call returns.
        SetEnvironmentVariableW(L"LOCALAPPDATA", *c.value ? wideOf(c.value).c_str() : nullptr);
        EXPECT_EQ(platform::webViewDataFolder(), c.folder) << c.value;
    }
    // Later tests in this process see the same environment, so the old value goes back, and a
    // variable that was empty or unset is removed.
    SetEnvironmentVariableA("LOCALAPPDATA", saved.empty() ? nullptr : saved.c_str());
}

TEST(WindowsPlatform, FlushAndLockFiles) {
    testkit::TempDir dir;
    const std::string path = dir / "caf\xC3\xA9.lock";
    {
        // The inner scope sets the lock's lifetime: it is held through the attempt below and has
        // ended before the same path is locked again.
        platform::FileLock first(path);
        ASSERT_EQ(first.error(), 0);
        // held: another handle on the same file cannot lock it
        HANDLE other = CreateFileW(wideOf(path).c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                   nullptr);
        ASSERT_NE(other, INVALID_HANDLE_VALUE);
        // Zeroed, it starts the range at offset 0, and the two MAXDWORD halves of the length
        // stretch it over the whole file. Failing immediately keeps the attempt from waiting for a
        // lock this same thread holds.
        OVERLAPPED whole{};
        EXPECT_FALSE(LockFileEx(other, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole));
        CloseHandle(other);
    }
    platform::FileLock again(path);  // the first let go when it ended
    EXPECT_EQ(again.error(), 0);
    platform::FileLock nowhere(dir / "missing\\folder\\x.lock");
    EXPECT_NE(nowhere.error(), 0);

    testkit::write_file(dir / "data", "bytes");
    // Opened for writing as well, because Windows flushes a file only through a handle with write
    // access.
    int fd = _open((dir.path() + "\\data").c_str(), _O_RDWR | _O_BINARY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(platform::syncFile(fd), 0);
    _close(fd);
}

}  // namespace
