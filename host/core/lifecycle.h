// The host's way out: shutdown() runs the registered shutdown steps (the engine registers its stop here)
// and then cancels every job; endProcess() takes adopted children down and ends the process without
// waiting for request tasks. Also the core's rows of the method table.
#pragma once

#include <functional>

#include "rpc.h"

namespace cuvara {

// Steps run by shutdown() in registration order, before the jobs are cancelled. The engine launcher adds
// "stop the engine server and wait for it" here when it registers its methods.
void addShutdownStep(std::function<void()> step);

void shutdown();
[[noreturn]] void endProcess(int code);

// The core's rows: jobs, store and the kit's system methods (plus test hooks when CUVARA_TEST_HOOKS is set).
void registerCoreMethods(MethodTable & table);
// Whether this run serves the host's own tests (CUVARA_TEST_HOOKS=1): other parts add their test-only rows
// then.
bool testHooksOn();
// Rows that exist only for the host's own tests; registered only when testHooksOn().
void registerTestHooks(MethodTable & table);

}  // namespace cuvara
