// The entry point of the desktop host: paths and token, the method table, the local server, then the
// window (or the browser fallback, or headless serving), and shutdown on every way out. Its only
// command line is "--worker ...", which runs this machine as an engine worker instead. It holds no state
// of its own.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "blend/blend.h"
#include "cellar/cellar.h"
#include "cellar/downloads.h"
#include "engine/engine.h"
#include "engine/worker_mode.h"
#include "lifecycle.h"
#include "core/paths.h"
#include "platform.h"
#include "rpc.h"
#include "server.h"

using namespace cuvara;

namespace {

// Every subsystem adds its rows here, once, before the server starts.
const RegisterMethods subsystems[] = {
    registerCoreMethods,
    registerCellarMethods,
    registerDownloadMethods,
    registerEngineMethods,
    registerBlendMethods,
};

bool headlessRequested() {
    const char * v = getenv("CUVARA_NO_WINDOW");
    return v && *v;
}

}  // namespace

int main(int argc, char ** argv) {
    platform::prepareProcess();  // before any thread starts: quit requests reach waitForQuit only

    initPaths();
    if (argc > 1 && std::string(argv[1]) == "--worker") {
        int code = runWorker(std::vector<std::string>(argv + 2, argv + argc));
        endProcess(code);
    }
    MethodTable table;
    for (RegisterMethods add : subsystems) add(table);

    bool headless = headlessRequested() || !platform::openDisplay();
    Served served = serve(std::move(table));
    if (!served.error.empty()) {
        platform::messageBox("Cuvara", "Cuvara couldn't start its local server:\n" + served.error);
        return 1;
    }

    // Headless use prints the address; with a window it stays private to the window, except in the host's
    // own test runs, which need it to reach the page's host.
    if (headless || testHooksOn()) {
        printf("Cuvara is serving at %s\n", served.address.c_str());
        fflush(stdout);
    }
    if (headless) {
        platform::waitForQuit();
        shutdown();
        endProcess(0);
    }

    std::thread([] {
        platform::waitForQuit();
        platform::quitWindow();
    }).detach();

    platform::WindowOptions w;
    w.title = "Cuvara";
    w.url = served.address;
    w.width = 1280;
    w.height = 840;
    w.minWidth = 960;
    w.minHeight = 640;
    w.dataFolder = platform::webViewDataFolder();
    // The host's own tests reach the browser fallback on a machine that has WebKitGTK.
    bool noWebView = testHooksOn() && getenv("CUVARA_TEST_NO_WEBVIEW");
    if (noWebView || platform::runWindow(w) == platform::WindowEnd::unavailable) {
        platform::openInBrowser(served.address);
        platform::messageBox("Cuvara", platform::browserFallbackNotice);  // the server keeps serving while it is open
    }
    shutdown();
    endProcess(0);
}
