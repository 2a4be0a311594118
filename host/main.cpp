// The entry point of the desktop host: paths and token, the method table, the local server, then the
// window (or the browser fallback, or headless serving), and shutdown on every way out. Its only
// command line is "--worker ...", which runs this machine as an engine worker instead. It holds no state
// of its own.
#include <pthread.h>
#include <signal.h>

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

const char * const fallbackNotice =
    "Cuvara opened in your browser because its window could not be created (WebKitGTK is missing).\n\n"
    "Keep this box open while you use Cuvara \xe2\x80\x94 press OK to quit.";

bool headlessRequested() {
    const char * v = getenv("CUVARA_NO_WINDOW");
    return v && *v;
}

}  // namespace

int main(int argc, char ** argv) {
    // SIGINT and SIGTERM are taken by sigwait on one thread, never by a handler; every thread started
    // from here on inherits the block (children get their signals reset before exec).
    sigset_t quitSignals;
    sigemptyset(&quitSignals);
    sigaddset(&quitSignals, SIGINT);
    sigaddset(&quitSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &quitSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);  // a vanished client shows up as a write error, not as the host's death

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
        int sig = 0;
        sigwait(&quitSignals, &sig);
        shutdown();
        endProcess(0);
    }

    std::thread([quitSignals] {
        int sig = 0;
        sigwait(&quitSignals, &sig);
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
        platform::openExternal(served.address);
        platform::messageBox("Cuvara", fallbackNotice);  // the server keeps serving while it is open
    }
    shutdown();
    endProcess(0);
}
