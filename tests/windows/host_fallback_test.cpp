// The Windows host without a usable web view runtime, under Wine on a private Xvfb display: no Edge either, so
// it asks the default browser to open its address (Wine hands that to the first desktop opener it finds on
// PATH: a stand-in here that records it), shows the blocking notice, serves while the notice is open, and ends
// when OK is pressed. Wine has no runtime at all; the other cases put a client-state entry for one into the
// prefix's registry, pointing at a missing library, at something that is no library, or at a stand-in library
// (tests/windows/webview_standin.cpp) that fails in the way asked for. The notice is saved as a screenshot
// beside the build.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "host_fixture.h"
#include "xvfb.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace hosttest;
using namespace std::chrono_literals;
using testkit::wait_for;

namespace {

// A viewable window titled `name` anywhere under `w`, or 0.
Window findViewable(Display * d, Window w, const std::string & name) {
    char * got = nullptr;
    if (XFetchName(d, w, &got) && got) {
        bool match = name == got;
        XFree(got);
        XWindowAttributes a;
        if (match && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) return w;
    }
    Window root, parent, * kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < n && !found; ++i) found = findViewable(d, kids[i], name);
    if (kids) XFree(kids);
    return found;
}

// Clicks into the window's middle (taking the focus) and presses one key.
void pressIn(Display * d, Window w, KeySym sym) {
    XWindowAttributes a;
    XGetWindowAttributes(d, w, &a);
    Window child;
    int x = 0, y = 0;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), a.width / 2, a.height / 4, &x, &y, &child);
    XTestFakeMotionEvent(d, -1, x, y, 0);
    XTestFakeButtonEvent(d, 1, True, 0);
    XTestFakeButtonEvent(d, 1, False, 0);
    XSync(d, False);
    std::this_thread::sleep_for(500ms);
    KeyCode k = XKeysymToKeycode(d, sym);
    XTestFakeKeyEvent(d, k, True, 0);
    XTestFakeKeyEvent(d, k, False, 0);
    XSync(d, False);
}

// One display and one prefix made on it for the whole suite: a Wine server keeps the display driver its
// desktop began with.
class WindowsFallback : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!windowsHost()) return;
        x_ = new testkit::Xvfb;
        if (!x_->ready()) {
            problem_ = "Xvfb did not start";
            return;
        }
        setenv("CUVARA_WINE_DISPLAY", x_->name().c_str(), 1);
        wine_ = new testkit::TempDir;
        prefix_ = *wine_ / "prefix";
        testkit::RunResult made = testkit::run({wineRun(), prefix_, "--fresh"}, 180s);
        if (made.status != 0) problem_ = "no prefix: " + made.err;
        setenv("CUVARA_TEST_WINE_PREFIX", prefix_.c_str(), 1);
    }
    static void TearDownTestSuite() {
        if (wine_) testkit::run({wineRun(), prefix_, "--end"}, std::chrono::seconds(60));
        delete wine_;
        delete x_;
        wine_ = nullptr;
        x_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(windowsHost()) << "run with CUVARA_TEST_WINDOWS_HOST set";
        ASSERT_TRUE(problem_.empty()) << problem_;
    }
    static std::string wineRun() { return getenv("CUVARA_TEST_WINE_RUN"); }
    static testkit::RunResult reg(std::vector<std::string> args) {
        args.insert(args.begin(), {wineRun(), prefix_, "reg"});
        return testkit::run(args, 120s);
    }

    // Starts the host with a display and a recording default browser, and follows the fallback to its end:
    // the address opened, the notice on the screen while the host serves, OK, a clean exit.
    void expectFallback(const Env & extra, const std::string & screenshot = "",
                        std::chrono::milliseconds untilOpened = 60s) {
        testkit::TempDir bin;
        testkit::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + (bin / "opened") + "\n");
        std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
        Env env{{"CUVARA_NO_WINDOW", ""}, {"PATH", bin.path() + ":" + std::string(getenv("PATH"))}};
        env.insert(extra.begin(), extra.end());
        Host h(env, false);
        ASSERT_GT(h.port(), 0);

        bool opened = wait_for([&] { return !testkit::read_file(bin / "opened").empty(); }, untilOpened, 100ms);
        ASSERT_TRUE(opened) << "the default browser was never asked";
        EXPECT_EQ(testkit::read_file(bin / "opened"), h.address() + "\n");
        EXPECT_EQ(h.call("settings.get")["ok"], true) << "the host serves while the notice is open";

        Display * d = XOpenDisplay(x_->name().c_str());
        ASSERT_NE(d, nullptr);
        XSetErrorHandler(+[](Display *, XErrorEvent *) { return 0; });
        Window box = 0;
        wait_for([&] { return (box = findViewable(d, DefaultRootWindow(d), "Cuvara")) != 0; }, 60s, 200ms);
        ASSERT_NE(box, 0u) << "no notice on the screen";
        std::this_thread::sleep_for(1s);  // painted
        if (!screenshot.empty()) {
            testkit::RunResult r = testkit::run({"/usr/bin/import", "-display", x_->name(), "-window", "root", screenshot});
            EXPECT_EQ(r.status, 0) << r.err;
        }
        EXPECT_TRUE(h.process().running());

        pressIn(d, box, XK_Return);  // OK
        EXPECT_EQ(h.process().wait(60s), 0);
        XCloseDisplay(d);
    }

    static testkit::Xvfb * x_;
    static testkit::TempDir * wine_;
    static std::string prefix_, problem_;
};
testkit::Xvfb * WindowsFallback::x_ = nullptr;
testkit::TempDir * WindowsFallback::wine_ = nullptr;
std::string WindowsFallback::prefix_, WindowsFallback::problem_;

TEST_F(WindowsFallback, DefaultBrowserThenTheNoticeUntilOk) {
    expectFallback({}, testkit::build_dir() + "/windows-host-fallback.png");
}

// A runtime entry that leads nowhere usable: each ends in the same fallback, and the stand-in's log shows how
// far the host went (the entry point with the web view's data folder, the controller asked for in the
// window, never shown, that would have held it).
TEST_F(WindowsFallback, EveryBrokenRuntimeEndsInTheFallback) {
    const std::string user = "HKCU\\Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
    const std::string machine =
        "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
    const std::string entry = "entry", controller = "controller Cuvara hidden";
    enum Library { none, text, noEntry, standin };
    struct Case {
        const char * name;
        const std::string & key;
        Library library;
        const char * mode;
        std::vector<std::string> log;  // the stand-in's lines; "entry" stands for the entry point's line
    } cases[] = {
        {"no library in the folder, per user", user, none, "", {}},
        {"no library in the folder, per machine", machine, none, "", {}},
        {"a file that is no library", user, text, "", {}},
        {"a library without the entry point", user, noEntry, "", {}},
        {"the entry point refuses", user, standin, "refuse", {entry}},
        {"the environment reports an error, per machine", machine, standin, "error", {entry}},
        {"the controller reports an error", user, standin, "controller", {entry, controller}},
        {"the runtime never answers", user, standin, "silent", {entry}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        testkit::TempDir runtime, logs;
        std::filesystem::create_directories(runtime / "EBWebView/x64");
        const std::string library = runtime / "EBWebView/x64/EmbeddedBrowserWebView.dll";
        if (c.library == text) testkit::write_file(library, "not a library\n");
        if (c.library == noEntry || c.library == standin) {
            std::filesystem::copy_file(std::string(CUVARA_WINDOWS_BIN) +
                                           (c.library == standin ? "/webview_standin.dll" : "/webview_noentry.dll"),
                                       library);
        }
        std::string folder = "Z:" + runtime.path();
        std::replace(folder.begin(), folder.end(), '/', '\\');
        testkit::RunResult added = reg({"add", c.key, "/v", "EBWebView", "/t", "REG_SZ", "/d", folder, "/f"});
        ASSERT_EQ(added.status, 0) << added.out << added.err;

        // a runtime that never answers is given up on after its time limit
        expectFallback({{"CUVARA_TEST_WEBVIEW", c.mode}, {"CUVARA_TEST_WEBVIEW_LOG", hostPath(logs / "log")}}, "", 120s);
        std::string log = testkit::read_file(logs / "log");
        std::vector<std::string> lines;
        for (size_t at = 0, end; at < log.size(); at = end + 1) {
            end = log.find('\n', at);
            if (end == std::string::npos) end = log.size();
            lines.push_back(log.substr(at, end - at));
        }
        ASSERT_EQ(lines.size(), c.log.size()) << log;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (c.log[i] != "entry") {
                EXPECT_EQ(lines[i], c.log[i]);
                continue;
            }
            // the web view's data folder under the user's local application data
            const std::string tail = "\\Cuvara\\WebView2";
            EXPECT_EQ(lines[i].rfind("entry ", 0), 0u) << lines[i];
            EXPECT_TRUE(lines[i].size() > tail.size() && lines[i].compare(lines[i].size() - tail.size(), tail.size(), tail) == 0)
                << lines[i];
        }

        testkit::RunResult removed = reg({"delete", c.key, "/f"});
        ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
    }
}

}  // namespace
