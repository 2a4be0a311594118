// The Windows host without a web view runtime, under Wine on a private Xvfb display: no Edge either, so it
// asks the default browser to open its address (Wine hands that to the first desktop opener it finds on PATH:
// a stand-in here that records it), shows the blocking notice, serves while the notice is open, and ends when
// OK is pressed. The notice is saved as a screenshot beside the build.
#include <gtest/gtest.h>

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

TEST(WindowsFallback, DefaultBrowserThenTheNoticeUntilOk) {
    ASSERT_TRUE(windowsHost()) << "run with CUVARA_TEST_WINDOWS_HOST set";
    testkit::Xvfb x;
    ASSERT_TRUE(x.ready()) << "Xvfb did not start";
    // A prefix of its own, made on this display: a Wine server keeps the display driver its desktop began with.
    setenv("CUVARA_WINE_DISPLAY", x.name().c_str(), 1);
    testkit::TempDir wine;
    const std::string prefix = wine / "prefix", wineRun = getenv("CUVARA_TEST_WINE_RUN");
    testkit::RunResult made = testkit::run({wineRun, prefix, "--fresh"}, 180s);
    ASSERT_EQ(made.status, 0) << made.err;
    setenv("CUVARA_TEST_WINE_PREFIX", prefix.c_str(), 1);
    struct EndPrefix {
        std::string run, prefix;
        ~EndPrefix() { testkit::run({run, prefix, "--end"}, std::chrono::seconds(60)); }
    } endPrefix{wineRun, prefix};
    testkit::TempDir bin;
    testkit::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + (bin / "opened") + "\n");
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    Host h(Env{{"CUVARA_NO_WINDOW", ""},
               {"PATH", bin.path() + ":" + std::string(getenv("PATH"))}}, false);
    ASSERT_GT(h.port(), 0);

    bool opened = wait_for([&] { return !testkit::read_file(bin / "opened").empty(); }, 60s, 100ms);
    ASSERT_TRUE(opened) << "the default browser was never asked";
    EXPECT_EQ(testkit::read_file(bin / "opened"), h.address() + "\n");
    EXPECT_EQ(h.call("settings.get")["ok"], true) << "the host serves while the notice is open";

    Display * d = XOpenDisplay(x.name().c_str());
    ASSERT_NE(d, nullptr);
    XSetErrorHandler(+[](Display *, XErrorEvent *) { return 0; });
    Window box = 0;
    wait_for([&] { return (box = findViewable(d, DefaultRootWindow(d), "Cuvara")) != 0; }, 60s, 200ms);
    ASSERT_NE(box, 0u) << "no notice on the screen";
    std::this_thread::sleep_for(1s);  // painted
    const std::string shot = testkit::build_dir() + "/windows-host-fallback.png";
    testkit::RunResult r = testkit::run({"/usr/bin/import", "-display", x.name(), "-window", "root", shot});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(h.process().running());

    pressIn(d, box, XK_Return);  // OK
    EXPECT_EQ(h.process().wait(60s), 0);
    XCloseDisplay(d);
}

}  // namespace
