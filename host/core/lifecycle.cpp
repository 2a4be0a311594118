// shutdown, the end of the process, and the core's method rows.
#include "lifecycle.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "children.h"
#include "config.h"
#include "history.h"
#include "jobs.h"
#include "store.h"

namespace cuvara {

namespace {

std::mutex stepsLock;
std::vector<std::function<void()>> shutdownSteps;

}  // namespace

void addShutdownStep(std::function<void()> step) {
    std::lock_guard<std::mutex> lock(stepsLock);
    shutdownSteps.push_back(std::move(step));
}

void shutdown() {
    std::vector<std::function<void()>> steps;
    {
        std::lock_guard<std::mutex> lock(stepsLock);
        steps = shutdownSteps;
    }
    for (auto & step : steps) step();
    cancelAllJobs();  // their tasks are not waited for
}

void endProcess(int code) {
    killAdopted();
    fflush(stdout);
    fflush(stderr);
    // Request tasks may still be running: skip static destructors they could be using.
    std::_Exit(code);
}

void registerCoreMethods(MethodTable & table) {
    registerJobMethods(table);
    registerStoreMethods(table);
    registerHistoryMethods(table);
    registerCfgMethods(table);
    if (testHooksOn()) registerTestHooks(table);
}

bool testHooksOn() {
    const char * hooks = getenv("CUVARA_TEST_HOOKS");
    return hooks && strcmp(hooks, "1") == 0;
}

}  // namespace cuvara
