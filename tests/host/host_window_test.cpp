// The window: under a private Xvfb display the host opens its web view on the served page; the page
// loads, calls the host (it connects its event stream and asks for the settings), and shows the answer.
#include <gtest/gtest.h>

#include <signal.h>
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

TEST(Window, OpensOnTheServedPage) {
    int n = freeDisplay();
    ASSERT_GT(n, 0);
    std::string display = ":" + std::to_string(n);
    testkit::Child xvfb({"/usr/bin/Xvfb", display, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"});
    ASSERT_TRUE([&] {
        for (int i = 0; i < 200; ++i) {
            if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n))) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }()) << "Xvfb did not start";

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
    testkit::RunResult colours = testkit::run({"/usr/bin/convert", shot, "-format", "%k", "info:"});
    EXPECT_GT(std::atoi(colours.out.c_str()), 20) << "the screenshot is blank";
    std::filesystem::copy_file(shot, testkit::build_dir() + "/host-window.png",
                               std::filesystem::copy_options::overwrite_existing);

    // closing: SIGTERM quits the window and the host ends normally
    kill(h.process().pid(), SIGTERM);
    EXPECT_EQ(h.process().wait(30s), 0);
}

}  // namespace
