// The open-file dialog: under a private Xvfb display the windowed host shows GTK's file chooser for
// "cuvara.pick"; the test finds it by its title and answers it with synthetic key presses (XTest), the
// way a person would type a name and press Enter, or press Escape.
#include <gtest/gtest.h>

#include <future>

#include "cellar_support.h"
#include "xvfb.h"

// After the HTTP library: Xlib's macros (Success, None, Status) would clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace cellartest;

namespace {

const char * const dialogTitle = "Import a .gguf into the Cuvara Cellar";

Window findByName(Display * d, Window w, const std::string & name) {
    char * got = nullptr;
    if (XFetchName(d, w, &got) && got) {
        bool match = name == got;
        XFree(got);
        if (match) return w;
    }
    Window root, parent, * kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < n && !found; ++i) found = findByName(d, kids[i], name);
    if (kids) XFree(kids);
    return found;
}

// A viewable top-level window with the dialog's title, or 0.
Window waitForDialog(Display * d, std::chrono::milliseconds limit) {
    Window found = 0;
    wait_for([&] {
        found = findByName(d, DefaultRootWindow(d), dialogTitle);
        if (!found) return false;
        XWindowAttributes a;
        return XGetWindowAttributes(d, found, &a) && a.map_state == IsViewable;
    }, limit);
    return found;
}

void press(Display * d, KeySym sym, bool shift = false, bool ctrl = false) {
    KeyCode shiftKey = XKeysymToKeycode(d, XK_Shift_L), ctrlKey = XKeysymToKeycode(d, XK_Control_L);
    KeyCode k = XKeysymToKeycode(d, sym);
    if (ctrl) XTestFakeKeyEvent(d, ctrlKey, True, 0);
    if (shift) XTestFakeKeyEvent(d, shiftKey, True, 0);
    XTestFakeKeyEvent(d, k, True, 0);
    XTestFakeKeyEvent(d, k, False, 0);
    if (shift) XTestFakeKeyEvent(d, shiftKey, False, 0);
    if (ctrl) XTestFakeKeyEvent(d, ctrlKey, False, 0);
    XSync(d, False);
    std::this_thread::sleep_for(30ms);
}

void typeText(Display * d, const std::string & text) {
    for (char c : text) {
        if (c == '.') press(d, XK_period);
        else if (c == '_') press(d, XK_underscore, true);
        else press(d, XStringToKeysym(std::string(1, c).c_str()));
    }
}

void focus(Display * d, Window w) {
    XWindowAttributes a;
    XGetWindowAttributes(d, w, &a);
    Window child;
    int x = 0, y = 0;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), a.width / 2, a.height / 2, &x, &y, &child);
    XTestFakeMotionEvent(d, -1, x, y, 0);
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(300ms);
}

TEST(Pick, NativeDialogStartsInDownloadsAndAnswers) {
    testkit::Xvfb x;
    ASSERT_TRUE(x.ready()) << "Xvfb did not start";
    const std::string & display = x.name();

    Host h(hosttest::Env{{"DISPLAY", display}, {"CUVARA_NO_WINDOW", ""}}, false);
    ASSERT_GT(h.port(), 0);
    mkdirs(h.home() + "/Downloads");
    copyFile(smallModel(), h.home() + "/Downloads/chosen.gguf");

    Display * d = XOpenDisplay(display.c_str());
    ASSERT_NE(d, nullptr);
    // a window that goes away between finding and focusing it must not end the test program
    XSetErrorHandler(+[](Display *, XErrorEvent *) { return 0; });

    // a name typed into the dialog, relative to the folder it starts in
    auto picked = std::async(std::launch::async, [&] { return h.call("cuvara.pick"); });
    Window dialog = waitForDialog(d, 60s);
    ASSERT_NE(dialog, 0u) << "the dialog did not appear";
    focus(d, dialog);
    press(d, XK_l, false, true);  // the location entry
    typeText(d, "chosen.gguf");
    press(d, XK_Return);
    ASSERT_EQ(picked.wait_for(30s), std::future_status::ready) << "the dialog did not answer";
    EXPECT_EQ(picked.get(), (json{{"ok", true}, {"value", h.home() + "/Downloads/chosen.gguf"}}));

    // Escape cancels: the empty text
    auto cancelled = std::async(std::launch::async, [&] { return h.call("cuvara.pick"); });
    dialog = waitForDialog(d, 60s);
    ASSERT_NE(dialog, 0u);
    focus(d, dialog);
    press(d, XK_Escape);
    ASSERT_EQ(cancelled.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(cancelled.get(), (json{{"ok", true}, {"value", ""}}));

    XCloseDisplay(d);
    kill(h.process().pid(), SIGTERM);
    EXPECT_EQ(h.process().wait(30s), 0);
}

}  // namespace
