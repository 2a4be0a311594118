// The platform layer's system facts, folders and files, checked against what the system reports through other
// calls. Built for Linux and for Windows (run under Wine there); the cases that need one system's own facts are
// compiled for that system only.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform.h"
#include "testkit.h"

namespace {

// Each figure is held against bounds or a second source instead of a fixed number, so the test
// passes on machines of different sizes.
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
    // An upper bound and not an equality: the platform layer may report fewer cores than the
    // system lists, but never more.
    EXPECT_LE(logical, static_cast<int>(si.dwNumberOfProcessors));
    EXPECT_LE(physical, static_cast<int>(si.dwNumberOfProcessors));
    EXPECT_STREQ(platform::programSuffix, ".exe");
#else
    // With a 4096-byte page the total is pages * 4 KiB, already a whole number of KiB, so the
    // rounding loses nothing and the division below comes out exact.
    long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    EXPECT_EQ(m.total / page, pages);  // MemTotal is the physical page count, rounded to KiB
    EXPECT_LE(physical, sysconf(_SC_NPROCESSORS_CONF));
    EXPECT_STREQ(platform::programSuffix, "");
#endif

    testkit::TempDir dir;
    EXPECT_GT(platform::diskFree(dir.path()), 0);
    // Failure is -1 and not 0, so a caller can tell a full disk from a path that cannot be asked
    // about.
    EXPECT_EQ(platform::diskFree(dir / "missing"), -1);

    // Both buffers start as zeros, so a call that returned true without writing would leave them
    // equal and fail the comparison below. Two honest draws of 16 bytes match by chance once in
    // 2^128.
    unsigned char a[16] = {}, b[16] = {};
    ASSERT_TRUE(platform::randomBytes(a, sizeof a));
    ASSERT_TRUE(platform::randomBytes(b, sizeof b));
    EXPECT_NE(std::string(a, a + 16), std::string(b, b + 16));
}

#ifdef _WIN32

// Folds an unset variable and an empty one into "", and copies the value so that it outlives later
// changes to the environment.
std::string env(const char * name) {
    const char * v = getenv(name);
    return v ? v : "";
}

// The length -1 makes the call convert the terminating null too, which is what lets the buffer be
// returned as a C string. The text with its terminator has to fit in 1024 UTF-16 units.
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
    // Cuts at the last backslash and drops it as well: "C:\bin\t.exe" becomes "C:\bin", so the
    // expected folder has no trailing separator.
    folder.resize(folder.find_last_of('\\'));
    EXPECT_EQ(platform::executableFolder(), folder);

    // The variable belongs to the whole process, so its value is kept here and put back after the
    // cases, for the tests that run later.
    std::string saved = env("LOCALAPPDATA");
    struct Case { const char * value; std::string folder; };
    const Case cases[] = {
        {"C:\\Users\\u\\AppData\\Local", "C:\\Users\\u\\AppData\\Local\\Cuvara\\WebView2"},
        {"C:\\Daten \xC3\xA9\xE6\xA8\xA1", "C:\\Daten \xC3\xA9\xE6\xA8\xA1\\Cuvara\\WebView2"},  // "é模" survive
        {"", "Cuvara\\WebView2"},  // unset: relative to the current folder
    };
    for (const Case & c : cases) {
        // A null value removes the variable, which is how the empty case becomes "unset". The wide
        // call keeps the non-ASCII folder intact whatever the ANSI code page is. It changes the
        // system's environment block and not the copy that getenv reads, so the folder lookup has
        // to ask the system to see these values.
        SetEnvironmentVariableW(L"LOCALAPPDATA", *c.value ? wideOf(c.value).c_str() : nullptr);
        EXPECT_EQ(platform::webViewDataFolder(), c.folder) << c.value;
    }
    SetEnvironmentVariableA("LOCALAPPDATA", saved.empty() ? nullptr : saved.c_str());
}

TEST(Platform, FlushAndLockFiles) {
    testkit::TempDir dir;
    const std::string path = dir / "caf\xC3\xA9.lock";
    {
        // The inner scope matters: this lock has to end before the same path is locked again
        // below.
        platform::FileLock first(path);
        ASSERT_EQ(first.error(), 0);
        // held: another handle on the same file cannot lock it
        HANDLE other = CreateFileW(wideOf(path).c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                   nullptr);
        ASSERT_NE(other, INVALID_HANDLE_VALUE);
        // Zeroed, so the range starts at offset 0; with both length halves at MAXDWORD the attempt
        // spans the file and meets whatever part the first lock holds. Failing immediately turns
        // the conflict into a false result, where a plain request would block the test for good.
        OVERLAPPED whole{};
        EXPECT_FALSE(LockFileEx(other, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                                &whole));
        CloseHandle(other);
    }
    platform::FileLock again(path);  // the first let go when it ended
    EXPECT_EQ(again.error(), 0);
    // The parent folder does not exist, so the lock file cannot be created. The constructor
    // reports that through error() and does not wait.
    platform::FileLock nowhere(dir / "missing\\folder\\x.lock");
    EXPECT_NE(nowhere.error(), 0);

    testkit::write_file(dir / "data", "bytes");
    platform::File data(dir.path() + "\\data", platform::File::updating);
    ASSERT_TRUE(data.isOpen());
    EXPECT_EQ(platform::syncFile(data), 0);
}

#else

TEST(Platform, HomeProgramAndWebViewFolders) {
    // Ties the test to the build layout: the expected folder is where the build puts this test
    // program, so moving the target means changing this line.
    EXPECT_EQ(platform::executableFolder(), testkit::build_dir() + "/tests/host");
    struct Case { const char * home; const char * xdg; std::string homeOut, webview; };
    const Case cases[] = {
        {"/h/u", nullptr, "/h/u", "/h/u/.local/share/Cuvara/webview"},
        {"/h/u", "/data", "/h/u", "/data/Cuvara/webview"},
        {"/h/u", "relative", "/h/u", "/h/u/.local/share/Cuvara/webview"},  // a relative XDG value is ignored
    };
    // Copied into a string at once, because the pointer from getenv may stop being valid after the
    // setenv calls below.
    std::string savedHome = getenv("HOME") ? getenv("HOME") : "";
    for (const auto & c : cases) {
        setenv("HOME", c.home, 1);
        // Both branches are needed: the environment carries over from one case to the next, and
        // the first case must not see a value inherited from the shell.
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

// Files and folders, the same on both systems but for letter case and separators.

bool windows() { return std::string(platform::programSuffix) == ".exe"; }

// Writes a file through the platform layer, so that its name reaches the system as UTF-16 on Windows.
void put(const std::string & path, const std::string & bytes) {
    // A failed ASSERT returns from this function only. The failure is recorded, but the calling
    // test carries on with its next line.
    platform::File f(path, platform::File::writing);
    ASSERT_TRUE(f.isOpen()) << path << ": " << platform::errorText(f.error());
    ASSERT_EQ(f.writeAll(bytes.data(), bytes.size()), 0) << path;
    // Closing is checked as well, since a write error can surface as late as that.
    ASSERT_EQ(f.close(), 0) << path;
}

// The whole content, or "<missing>" when the file cannot be opened.
std::string take(const std::string & path) {
    platform::File f(path, platform::File::reading);
    if (!f.isOpen()) return "<missing>";
    std::string out;
    char buf[3];  // small, so that reads come back in pieces
    // Stops at 0, the end of the file, and also at a negative result, so a read error shows up as
    // content that is too short. Ten bytes such as "first+more" arrive as 3, 3, 3 and 1.
    for (int64_t n; (n = f.read(buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
}

// The cases form a chain on one file: each expected content builds on what the case before left,
// so their order cannot change.
TEST(PlatformFiles, OpenModesWriteReadAndFlush) {
    testkit::TempDir dir;
    const std::string path = dir / "mode\xC3\xA9";
    struct Case { platform::File::Mode mode; const char * bytes; const char * after; };
    const Case cases[] = {
        {platform::File::writing, "first", "first"},
        {platform::File::appending, "+more", "first+more"},
        {platform::File::writing, "new", "new"},      // truncates
        {platform::File::updating, "N", "New"},       // keeps the rest, writes from the start
        {platform::File::appending, "!", "New!"},
    };
    for (const Case & c : cases) {
        platform::File f(path, c.mode);
        ASSERT_TRUE(f.isOpen()) << c.after;
        ASSERT_EQ(f.writeAll(c.bytes, strlen(c.bytes)), 0) << c.after;
        EXPECT_EQ(platform::syncFile(f), 0) << c.after;
        // The size is that of the whole file, not of what this handle wrote: appending the 5 bytes
        // of "+more" to "first" gives 10.
        EXPECT_EQ(f.size(), static_cast<int64_t>(strlen(c.after)));
        // Closed before take() opens the path again, so the content is read back with no writer
        // left on it.
        EXPECT_EQ(f.close(), 0);
        EXPECT_EQ(take(path), c.after);
    }
    platform::File reader(path, platform::File::reading);
    ASSERT_TRUE(reader.isOpen());
    EXPECT_EQ(platform::syncFile(reader), 0);  // flushing a file open only for reading still works
    char buf[16];
    // Sixteen bytes are asked for and the 4 of "New!" come back: a short read is a normal result,
    // not an error.
    EXPECT_EQ(reader.read(buf, sizeof buf), 4);
    EXPECT_EQ(reader.read(buf, sizeof buf), 0);  // the end
    // Moving hands the open file over and leaves the source closed, so only one object is left to
    // close it. Looking at the moved-from reader is deliberate.
    platform::File moved(std::move(reader));
    EXPECT_FALSE(reader.isOpen());
    EXPECT_TRUE(moved.isOpen());
    EXPECT_EQ(platform::syncFolder(dir.path()), 0);
}

TEST(PlatformFiles, MissingPaths) {
    testkit::TempDir dir;
    // Two ways to be missing: the last name is absent, or its parent folder is too. Windows has
    // separate error codes for these, and both have to come out as ENOENT.
    const std::string paths[] = {dir / "missing", dir / "missing/deeper.gguf"};
    for (const std::string & p : paths) {
        for (const platform::PathFacts & f : {platform::pathFacts(p), platform::linkFacts(p)}) {
            EXPECT_FALSE(f.exists) << p;
            EXPECT_EQ(f.error, ENOENT) << p;
        }
        platform::File f(p, platform::File::reading);
        EXPECT_FALSE(f.isOpen()) << p;
        EXPECT_EQ(f.error(), ENOENT) << p;
        std::vector<std::string> names;
        EXPECT_EQ(platform::listFolder(p, names), ENOENT) << p;
        EXPECT_EQ(platform::removeFile(p), ENOENT) << p;
        // The target's folder exists, so ENOENT can only be about the source.
        EXPECT_EQ(platform::renamePath(p, dir / "elsewhere"), ENOENT) << p;
        EXPECT_EQ(platform::canonicalPath(p), "") << p;
        EXPECT_FALSE(platform::canRun(p)) << p;
    }
    // Creates one level only: a missing parent is an error and is not made along the way.
    EXPECT_EQ(platform::makeFolder(dir / "missing/deeper"), ENOENT);
    EXPECT_FALSE(platform::errorText(ENOENT).empty());
}

TEST(PlatformFiles, FactsAndListingWithNonAsciiNames) {
    testkit::TempDir dir;
    const std::string folder = dir / "\xE6\xA8\xA1\xE5\x9E\x8B";  // "模型"
    ASSERT_EQ(platform::makeFolder(folder), 0);
    // An existing folder is reported as EEXIST and not as success, so a caller that only wants the
    // folder to be there must accept that code.
    EXPECT_EQ(platform::makeFolder(folder), EEXIST);
    put(folder + "/\xC3\xA9.gguf", "GGUF1234");                    // "é.gguf"
    put(folder + "/\xE6\xA8\xA1\xE5\x9E\x8B.gguf", "");           // "模型.gguf"
    ASSERT_EQ(platform::makeFolder(folder + "/sub"), 0);

    std::vector<std::string> names;
    ASSERT_EQ(platform::listFolder(folder, names), 0);
    // A folder listing has no promised order. Strings compare by unsigned byte, so "sub" (0x73)
    // comes before the names starting with 0xC3 and 0xE6. The exact comparison also proves that
    // "." and ".." are left out.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"sub", "\xC3\xA9.gguf", "\xE6\xA8\xA1\xE5\x9E\x8B.gguf"}));

    struct Case { std::string name; bool folder; int64_t size; };
    const Case cases[] = {{"\xC3\xA9.gguf", false, 8}, {"\xE6\xA8\xA1\xE5\x9E\x8B.gguf", false, 0}, {"sub", true, 0}};
    for (const Case & c : cases) {
        platform::PathFacts f = platform::pathFacts(folder + "/" + c.name);
        EXPECT_TRUE(f.exists) << c.name;
        EXPECT_EQ(f.error, 0) << c.name;
        EXPECT_EQ(f.folder, c.folder) << c.name;
        EXPECT_FALSE(f.link) << c.name;
        // A folder's own size depends on the file system, so sizes are compared for files only.
        if (!c.folder) {
            EXPECT_EQ(f.size, c.size) << c.name;
            // written without execute bits, which only Linux asks for
            EXPECT_EQ(platform::canRun(folder + "/" + c.name), windows()) << c.name;
        }
        // The bound is 1.5e18, which fits in 64 bits. A time left in seconds or microseconds,
        // about 1.7e9 or 1.7e15 today, would fall far below it.
        EXPECT_GT(f.mtimeNanos, 1500000000LL * 1000000000LL) << c.name;  // after 2017: seconds scaled to ns
        EXPECT_EQ(platform::linkFacts(folder + "/" + c.name).folder, c.folder) << c.name;
    }
    // the canonical path names the same file, without "." and ".." and without the long-path prefix
    std::string canonical = platform::canonicalPath(folder + "/sub/../\xC3\xA9.gguf");
    ASSERT_FALSE(canonical.empty());
    EXPECT_EQ(canonical.find("\\\\?\\"), std::string::npos);
    EXPECT_EQ(canonical.find(".."), std::string::npos);
    // Both sides are made canonical first, because the temporary folder may itself be reached
    // through a link and then differ from its canonical spelling.
    EXPECT_TRUE(platform::samePath(canonical, platform::canonicalPath(folder + "/\xC3\xA9.gguf")));
    EXPECT_EQ(take(canonical), "GGUF1234");
}

TEST(PlatformFiles, RenamesReplaceOrRefuse) {
    testkit::TempDir dir;
    const std::string a = dir / "a\xC3\xA9", b = dir / "b", c = dir / "c";
    struct Case {
        const char * what;
        bool noReplace;
        bool targetExists;
        int error;
        std::string from, to;  // the contents afterwards ("<missing>" when gone)
    };
    const Case cases[] = {
        {"rename over a file replaces it", false, true, 0, "<missing>", "source"},
        {"rename to a free name", false, false, 0, "<missing>", "source"},
        {"no-replace rename onto a file is refused", true, true, EEXIST, "source", "target"},
        {"no-replace rename to a free name", true, false, 0, "<missing>", "source"},
    };
    for (const Case & k : cases) {
        put(a, "source");
        // Clears what the case before renamed into place. The result is ignored because there may
        // be nothing to remove, as in the first case.
        platform::removeFile(b);
        if (k.targetExists) put(b, "target");
        int err = k.noReplace ? platform::renameNoReplace(a, b) : platform::renamePath(a, b);
        EXPECT_EQ(err, k.error) << k.what;
        // Checking both ends shows that a refused rename changes nothing: the source keeps
        // "source" and the target keeps "target".
        EXPECT_EQ(take(a), k.from) << k.what;
        EXPECT_EQ(take(b), k.to) << k.what;
        platform::removeFile(a);
    }

    // a file open for reading can be renamed and removed, and is still read whole through its handle
    put(c, "0123456789");
    platform::File open(c, platform::File::reading);
    ASSERT_TRUE(open.isOpen());
    char buf[16];
    // Leaves the read position at 4, so the later read shows that the handle keeps its place
    // through the rename and the removal.
    ASSERT_EQ(open.read(buf, 4), 4);
    EXPECT_EQ(platform::renamePath(c, a), 0);
    EXPECT_EQ(take(a), "0123456789");
    EXPECT_EQ(platform::removeFile(a), 0);
    // Twelve bytes are asked for and the remaining 6 arrive, which with the first 4 make up the
    // whole content although the file has been removed.
    ASSERT_EQ(open.read(buf + 4, 12), 6);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    EXPECT_EQ(open.close(), 0);
    // Checked only after the close, since on Windows a removed file's name can stay until its last
    // handle is gone.
    EXPECT_FALSE(platform::pathFacts(a).exists);
    EXPECT_FALSE(platform::pathFacts(c).exists);
}

TEST(PlatformFiles, PathComparisonAndThePagesSeparator) {
    // Windows file systems ignore letter case and take either separator; Linux ones do neither
    const bool blind = windows();
    struct Case { const char * a; const char * b; bool sameOnWindows; };
    const Case cases[] = {
        {"C:/Users/u/Cuvara/Cellar/m.gguf", "C:/Users/u/Cuvara/Cellar/m.gguf", true},
        {"C:/Users/u/Cuvara/Cellar/M.GGUF", "c:/users/U/cuvara/cellar/m.gguf", true},
        {"C:\\Users\\u\\Cellar\\m.gguf", "C:/Users/u/Cellar/m.gguf", true},
        {"/x/\xC3\x89t\xC3\xA9.gguf", "/x/\xC3\xA9T\xC3\x89.gguf", true},  // "Été" and "éTÉ"
        {"/x/a.gguf", "/x/b.gguf", false},
        {"/x/a.gguf", "/x/a.gguf.part", false},
    };
    for (const Case & c : cases) {
        // Equal bytes are the same path on both systems; the other pairs marked true count only on
        // Windows. "M.GGUF" and "m.gguf" are thus one file there and two on Linux.
        bool same = std::string(c.a) == c.b || (blind && c.sameOnWindows);
        EXPECT_EQ(platform::samePath(c.a, c.b), same) << c.a << " | " << c.b;
        // Keys have to be equal exactly when samePath() says yes; otherwise a lookup by key would
        // disagree with a direct comparison.
        EXPECT_EQ(platform::pathKey(c.a) == platform::pathKey(c.b), same) << c.a << " | " << c.b;
    }
    struct Root { const char * path; bool onLinux, onWindows; };
    const Root roots[] = {
        {"/home/u/m.gguf", true, true},  // Windows: from the current drive's root
        {"C:\\Users\\u\\m.gguf", false, true},
        {"c:/Users/u/m.gguf", false, true},
        {"\\\\server\\share\\m.gguf", false, true},
        {"C:m.gguf", false, false},
        {"models/m.gguf", false, false},
        {"", false, false},
    };
    // "C:m.gguf" is absolute on neither system: on Windows it starts from the current folder of
    // drive C, and on Linux it is a plain name.
    for (const Root & r : roots) EXPECT_EQ(platform::isAbsolute(r.path), blind ? r.onWindows : r.onLinux) << r.path;
    // On Linux the backslashes stay, because there they are ordinary characters of a name and
    // changing them would point to another file. The next line checks the opposite direction,
    // which also leaves a Linux path as it is.
    EXPECT_EQ(platform::pagePath("C:\\Users\\u\\m.gguf"), blind ? "C:/Users/u/m.gguf" : "C:\\Users\\u\\m.gguf");
    EXPECT_EQ(platform::systemPath("C:/Users/u/m.gguf"), blind ? "C:\\Users\\u\\m.gguf" : "C:/Users/u/m.gguf");
}

}  // namespace
