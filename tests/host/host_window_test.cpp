// The window: under a private Xvfb display the host opens its web view on the served page; the page
// loads, calls the host (it connects its event stream and asks for the settings), and shows the answer.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "host_fixture.h"

using namespace hosttest;
using namespace std::chrono_literals;

namespace {

// A display number with no server and no lock file.
int freeDisplay() {
    for (int n = 80; n < 400; ++n) {
        if (!std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock") &&
            !std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)))
            return n;
    }
    return -1;
}

// A private X server for one test.
class Display {
public:
    Display() : n_(freeDisplay()), name_(":" + std::to_string(n_)),
                xvfb_({"/usr/bin/Xvfb", name_, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}) {}
    bool ready() {
        for (int i = 0; i < 200; ++i) {
            if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n_))) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    const std::string & name() const { return name_; }
    // Number of distinct colours in a screenshot of the whole screen (0 when it cannot be taken).
    int colours(const std::string & shot) {
        testkit::RunResult r = testkit::run({"/usr/bin/import", "-display", name_, "-window", "root", shot});
        if (r.status != 0) return 0;
        r = testkit::run({"/usr/bin/convert", shot, "-format", "%k", "info:"});
        return std::atoi(r.out.c_str());
    }
private:
    int n_;
    std::string name_;
    testkit::Child xvfb_;
};

TEST(Window, OpensOnTheServedPage) {
    Display x;
    ASSERT_TRUE(x.ready()) << "Xvfb did not start";
    const std::string & display = x.name();

    // CUVARA_TEST_HOOKS makes the windowed host print its address too, so the test can reach it.
    Host h(Env{{"DISPLAY", display}, {"CUVARA_NO_WINDOW", ""}}, false);
    ASSERT_GT(h.port(), 0);
    // The page's bridge opens the event stream with the token from its address: proof that the page
    // loaded from the host and reached it.
    bool connected = false;
    for (int i = 0; i < 600 && !connected; ++i) {
        connected = h.call("test.subscribers")["value"] == 1;
        if (!connected) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(connected) << "the page never connected to the host";

    // The page turns its panel green (#1f8a4c) once its "settings.get" call has been answered.
    testkit::TempDir tmp;
    std::string shot = tmp / "shot.png";
    double green = 0;
    for (int i = 0; i < 100 && green <= 0.01; ++i) {
        testkit::RunResult r = testkit::run({"/usr/bin/import", "-display", display, "-window", "root", shot});
        ASSERT_EQ(r.status, 0) << r.err;
        r = testkit::run({"/usr/bin/convert", shot, "-fill", "black", "+opaque", "#1f8a4c", "-fill", "white",
                          "-opaque", "#1f8a4c", "-format", "%[fx:mean]", "info:"});
        green = std::atof(r.out.c_str());
        if (green <= 0.01) std::this_thread::sleep_for(100ms);
    }
    EXPECT_GT(green, 0.01) << "the page did not show the host's answer";
    EXPECT_GT(x.colours(shot), 20) << "the screenshot is blank";
    std::filesystem::copy_file(shot, testkit::build_dir() + "/host-window.png",
                               std::filesystem::copy_options::overwrite_existing);

    // closing: SIGTERM quits the window and the host ends normally
    kill(h.process().pid(), SIGTERM);
    EXPECT_EQ(h.process().wait(30s), 0);
}

// Without a web view the host opens its address with xdg-open (a stand-in here that records it), shows
// the blocking notice, and keeps serving until the notice is closed. CUVARA_TEST_NO_WEBVIEW (honoured only
// with the test hooks) stands for a machine without WebKitGTK.
TEST(Window, BrowserFallbackServesWhileTheNoticeIsOpen) {
    Display x;
    ASSERT_TRUE(x.ready()) << "Xvfb did not start";
    testkit::TempDir bin;
    testkit::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + (bin / "opened") + "\n");
    chmod((bin / "xdg-open").c_str(), 0755);
    Host h(Env{{"DISPLAY", x.name()}, {"CUVARA_NO_WINDOW", ""}, {"CUVARA_TEST_NO_WEBVIEW", "1"},
               {"PATH", bin.path() + ":" + std::string(getenv("PATH"))}}, false);
    ASSERT_GT(h.port(), 0);
    for (int i = 0; i < 100 && testkit::read_file(bin / "opened").empty(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(testkit::read_file(bin / "opened"), h.address() + "\n");
    EXPECT_EQ(h.call("settings.get")["ok"], true) << "the host serves while the notice is open";
    testkit::TempDir tmp;
    int colours = 0;
    for (int i = 0; i < 50 && colours <= 2; ++i) {
        colours = x.colours(tmp / "shot.png");
        if (colours <= 2) std::this_thread::sleep_for(100ms);
    }
    EXPECT_GT(colours, 2) << "no notice on the screen";
    EXPECT_TRUE(h.process().running());
    kill(h.process().pid(), SIGTERM);  // closes the notice the way OK does
    EXPECT_EQ(h.process().wait(30s), 0);
}

}  // namespace
