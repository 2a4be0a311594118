// The per-user installer under Wine, in a throw-away prefix of its own: a silent install writes the portable
// folder under the user's local Programs folder, a Start menu shortcut and an uninstall entry; the installed
// Cuvara.exe starts headless and serves, running the tool from its own engine folder; the silent uninstall
// removes the program and leaves the user's data folder with its cellar as it was, even when the program was
// installed inside that folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "host_fixture.h"

using namespace hosttest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string uninstallKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Cuvara";

// Every file under `root`, relative to it.
std::vector<std::string> filesUnder(const fs::path & root) {
    std::vector<std::string> out;
    for (const auto & e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).generic_string());
    std::sort(out.begin(), out.end());
    return out;
}

// A path inside the prefix's drive C: as Windows names it.
std::string onDriveC(const fs::path & prefix, const fs::path & local) {
    std::string p = "C:\\" + fs::relative(local, prefix / "drive_c").generic_string();
    std::replace(p.begin(), p.end(), '/', '\\');
    return p;
}

// UTF-16LE bytes (after their byte order mark) as UTF-8.
std::string utf8FromUtf16(const std::string & bytes) {
    std::string out;
    size_t i = bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE ? 2 : 0;
    auto unit = [&](size_t at) { return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8; };
    for (; i + 1 < bytes.size(); i += 2) {
        uint32_t c = unit(i);
        if (c >= 0xD800 && c < 0xDC00 && i + 3 < bytes.size()) {
            c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
            i += 2;
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | c >> 6);
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | c >> 12);
            out += char(0x80 | (c >> 6 & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | c >> 18);
            out += char(0x80 | (c >> 12 & 0x3F));
            out += char(0x80 | (c >> 6 & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Whether `bytes` names `text` as ANSI or as UTF-16 (a shell link holds its target either way).
bool mentions(const std::string & bytes, const std::string & text) {
    std::string wideText;
    for (char c : text) {
        wideText.push_back(c);
        wideText.push_back('\0');
    }
    return bytes.find(text) != std::string::npos || bytes.find(wideText) != std::string::npos;
}

TEST(WindowsInstaller, InstallsServesAndUninstallsLeavingTheCellar) {
    ASSERT_TRUE(windowsHost()) << "run with CUVARA_TEST_WINDOWS_HOST set";
    const std::string wineRun = getenv("CUVARA_TEST_WINE_RUN");
    const fs::path layout = CUVARA_PORTABLE_DIR, setup = CUVARA_INSTALLER;
    ASSERT_TRUE(fs::exists(layout / "Cuvara.exe")) << layout;
    ASSERT_TRUE(fs::exists(setup)) << setup;

    testkit::TempDir wine;
    const std::string prefix = wine / "prefix";
    testkit::RunResult made = testkit::run({wineRun, prefix, "--fresh"}, 180s);
    ASSERT_EQ(made.status, 0) << made.err;
    struct EndPrefix {
        std::string run, prefix;
        ~EndPrefix() { testkit::run({run, prefix, "--end"}, std::chrono::seconds(60)); }
    } endPrefix{wineRun, prefix};
    setenv("CUVARA_TEST_WINE_PREFIX", prefix.c_str(), 1);
    auto wineDo = [&](std::vector<std::string> args, std::chrono::milliseconds limit = 300s) {
        args.insert(args.begin(), {wineRun, prefix});
        return testkit::run(args, limit);
    };

    fs::path profile;
    for (const auto & e : fs::directory_iterator(fs::path(prefix) / "drive_c/users"))
        if (e.path().filename() != "Public" && fs::is_directory(e.path() / "AppData")) profile = e.path();
    ASSERT_FALSE(profile.empty()) << "no user profile in the prefix";
    const fs::path data = profile / "Cuvara", shortcut = profile / "AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Cuvara.lnk";

    // what the user already has: a model in the cellar and the page's store
    fs::create_directories(data / "Cellar");
    const std::string model = testkit::make_model((data / "Cellar").string(), "keep.gguf");
    const std::string modelBytes = testkit::read_file(model);
    testkit::write_file((data / "store.json").string(), "{\"cuvara\":{\"cfg\":\"{}\"}}");
    ASSERT_FALSE(modelBytes.empty());

    struct Case {
        const char * name;
        fs::path folder;  // where the program lands
        bool chosen;      // given with /D= instead of taken by default
        bool serve;       // start the installed program
    } cases[] = {
        {"the default folder", profile / "AppData/Local/Programs/Cuvara", false, true},
        {"inside the user's data folder", data, true, false},
        {"a folder whose name is not ASCII", profile / "AppData/Local/Programs/Cüvara模型", true, true},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> install = {setup.string(), "/S"};
        if (c.chosen) install.push_back("/D=" + onDriveC(prefix, c.folder));
        testkit::RunResult installed = wineDo(install);
        ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

        for (const std::string & f : filesUnder(layout)) {
            ASSERT_TRUE(fs::exists(c.folder / f)) << f;
            EXPECT_EQ(fs::file_size(c.folder / f), fs::file_size(layout / f)) << f;
        }
        EXPECT_TRUE(fs::exists(c.folder / "Uninstall.exe"));
        ASSERT_TRUE(fs::exists(shortcut));
        EXPECT_TRUE(mentions(testkit::read_file(shortcut.string()), "Cuvara.exe"));
        // the entry as a .reg file (UTF-16, backslashes and quotes escaped): the console would lose non-ASCII names
        std::string folder = onDriveC(prefix, c.folder), escaped;
        for (char ch : folder) escaped += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
        testkit::RunResult exported = wineDo({"reg", "export", uninstallKey, hostPath(wine / "entry.reg"), "/y"});
        ASSERT_EQ(exported.status, 0) << exported.err;
        const std::string entry = utf8FromUtf16(testkit::read_file(wine / "entry.reg"));
        EXPECT_NE(entry.find("\"DisplayName\"=\"Cuvara\""), std::string::npos) << entry;
        EXPECT_NE(entry.find("\"QuietUninstallString\"=\"\\\"" + escaped + "\\\\Uninstall.exe\\\" /S\""),
                  std::string::npos) << entry;

        if (c.serve) {  // ended when the scope ends, before the uninstaller runs
            setenv("CUVARA_TEST_WINDOWS_HOST", (c.folder / "Cuvara.exe").c_str(), 1);
            Host h;
            ASSERT_GT(h.port(), 0);
            fs::create_directories(h.home() + "/Cuvara/Cellar");
            testkit::make_model(h.home() + "/Cuvara/Cellar", "tiny.gguf");
            json listed = h.call("cuvara.cellar");
            ASSERT_EQ(listed["ok"], true) << listed;
            ASSERT_EQ(listed["value"]["bottles"].size(), 1u) << listed;
            EXPECT_EQ(listed["value"]["bottles"][0]["arch"], "llama") << "inspected by the installed engine folder's tool";
        }

        // the uninstaller copies itself away and runs from there: wait for what it removes
        testkit::RunResult removed = wineDo({(c.folder / "Uninstall.exe").string(), "/S"});
        ASSERT_EQ(removed.status, 0) << removed.err;
        bool gone = testkit::wait_for([&] {
            return !fs::exists(c.folder / "Uninstall.exe") && !fs::exists(shortcut) && !fs::exists(c.folder / "engine");
        }, 180s, 500ms);
        EXPECT_TRUE(gone) << "the program was not removed";
        EXPECT_FALSE(fs::exists(c.folder / "Cuvara.exe"));
        testkit::wait_for([&] { return wineDo({"reg", "query", uninstallKey}).status != 0; }, 60s, 1s);
        EXPECT_NE(wineDo({"reg", "query", uninstallKey}).status, 0) << "the uninstall entry stays";
        EXPECT_TRUE(testkit::read_file(model) == modelBytes) << "the cellar was touched";
        EXPECT_EQ(testkit::read_file((data / "store.json").string()), "{\"cuvara\":{\"cfg\":\"{}\"}}");
    }
}

}  // namespace
