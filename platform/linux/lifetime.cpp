// The Linux host process: SIGINT and SIGTERM taken by sigwait on one thread, never by a handler, and the
// browser fallback through the desktop's opener.
#include "platform.h"

#include <pthread.h>
#include <signal.h>

namespace platform {

const char * const systemName = "linux";

const char * const browserFallbackNotice =
    "Cuvara opened in your browser because its window could not be created (WebKitGTK is missing).\n\n"
    "Keep this box open while you use Cuvara \xe2\x80\x94 press OK to quit.";

namespace {

sigset_t quitSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void prepareProcess() {
    // Every thread started from here on inherits the block (children get their signals reset before exec).
    sigset_t set = quitSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);  // a vanished client shows up as a write error, not as the host's death
}

void waitForQuit() {
    sigset_t set = quitSignals();
    int sig = 0;
    sigwait(&set, &sig);
}

void openInBrowser(const std::string & url) { openExternal(url); }

}  // namespace platform
