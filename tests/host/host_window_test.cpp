// The window: under a private Xvfb display the host opens its web view on the served page; the page
// loads, connects its event stream and reaches the host through the bridge: it reads its stored
// configuration and reopens the bottle named there, exactly as a user's next start would.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "host_fixture.h"
#include "xvfb.h"

using namespace hosttest;
using namespace std::chrono_literals;
using testkit::wait_for;

namespace {

// Number of distinct colours in a screenshot of the display's whole screen, saved as `shot` (0 when it
// cannot be taken).
int colours(const testkit::Xvfb & x, const std::string & shot) {
    testkit::RunResult r = testkit::run({"/usr/bin/import", "-display", x.name(), "-window", "root", shot});
    if (r.status != 0) return 0;
    r = testkit::run({"/usr/bin/convert", shot, "-format", "%k", "info:"});
    return std::atoi(r.out.c_str());
}

// A throw-away HOME whose store asks the page to reopen a small real bottle from the cellar at start.
struct PouringHome {
    testkit::TempDir home;
    std::string model;
    PouringHome() {
        std::string cellar = home / "Cuvara/Cellar";
        std::filesystem::create_directories(cellar);
        tiny::ModelSpec spec;
        spec.type = GGML_TYPE_Q8_0;
        model = testkit::make_model(cellar, "window.gguf", spec);
        // the store's own layout: one object, members named "<namespace>:<key>"
        json cfg = {{"engine", {{"autoload", true}, {"ctx", 1024}}}, {"last", model}};
        testkit::write_file(home / "Cuvara/store.json", json{{"cuvara:cfg", cfg}}.dump());
    }
};

TEST(Window, OpensOnTheServedPage) {
    testkit::Xvfb x;
    ASSERT_TRUE(x.ready()) << "Xvfb did not start";
    const std::string & display = x.name();
    PouringHome home;

    // CUVARA_TEST_HOOKS makes the windowed host print its address too, so the test can reach it.
    Host h(Env{{"DISPLAY", display}, {"CUVARA_NO_WINDOW", ""}, {"HOME", home.home.path()},
               {"XDG_DATA_HOME", home.home / ".local/share"}}, false);
    ASSERT_GT(h.port(), 0);
    // The page's bridge opens the event stream with the token from its address.
    bool connected = wait_for([&] { return h.call("test.subscribers")["value"] == 1; }, 60s, 100ms);
    ASSERT_TRUE(connected) << "the page never connected to the host";

    // Its calls travel through the kit and the bridge: it read "cfg" and poured the bottle named there.
    json status;
    wait_for([&] {
        status = h.call("cuvara.status")["value"];
        return status["state"] == "ready" || status["state"] == "error";
    }, 120s, 100ms);
    ASSERT_EQ(status["state"], "ready") << status.dump() << "\n" << h.call("cuvara.log").dump();
    EXPECT_EQ(status["model"], home.model);

    // The page saves only what it changed: after the pour its stored configuration is the one it read, not
    // replaced by its defaults.
    json cfg = h.call("store.get", {{"ns", "cuvara"}, {"key", "cfg"}})["value"];
    EXPECT_EQ(cfg["last"], home.model) << cfg.dump();
    EXPECT_EQ(cfg["engine"]["ctx"], 1024) << cfg.dump();
    EXPECT_FALSE(cfg.contains("sample")) << "the page wrote its defaults over the stored configuration: " << cfg.dump();

    // The shell on screen, with the poured bottle in its status pill.
    testkit::TempDir tmp;
    std::string shot = tmp / "shot.png";
    std::this_thread::sleep_for(2s);  // the pill repaints once the page has read the status again
    int shown = 0;
    wait_for([&] { return (shown = colours(x, shot)) > 20; }, 30s, 100ms);
    EXPECT_GT(shown, 20) << "the screenshot is blank";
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
    testkit::Xvfb x;
    ASSERT_TRUE(x.ready()) << "Xvfb did not start";
    testkit::TempDir bin;
    testkit::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + (bin / "opened") + "\n");
    chmod((bin / "xdg-open").c_str(), 0755);
    Host h(Env{{"DISPLAY", x.name()}, {"CUVARA_NO_WINDOW", ""}, {"CUVARA_TEST_NO_WEBVIEW", "1"},
               {"PATH", bin.path() + ":" + std::string(getenv("PATH"))}}, false);
    ASSERT_GT(h.port(), 0);
    wait_for([&] { return !testkit::read_file(bin / "opened").empty(); }, 5s, 50ms);
    EXPECT_EQ(testkit::read_file(bin / "opened"), h.address() + "\n");
    EXPECT_EQ(h.call("settings.get")["ok"], true) << "the host serves while the notice is open";
    testkit::TempDir tmp;
    int shown = 0;
    wait_for([&] { return (shown = colours(x, tmp / "shot.png")) > 2; }, 30s, 100ms);
    EXPECT_GT(shown, 2) << "no notice on the screen";
    EXPECT_TRUE(h.process().running());
    kill(h.process().pid(), SIGTERM);  // closes the notice the way OK does
    EXPECT_EQ(h.process().wait(30s), 0);
}

}  // namespace
