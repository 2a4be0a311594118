// Threads the host starts outside the job runner (the engine's watcher, worker probes, chat relays, the
// worker mode's helpers): one catch at the top of each, so that a body that throws is reported and the
// host lives on. Jobs have their own catch in runJob.
#pragma once

#include <functional>
#include <string>

namespace cuvara {

// Told what a failed body threw, as a message for the log and the user.
using ThreadFailure = std::function<void(const std::string & message)>;

// The message of whatever is being thrown, for use inside a catch: the exception's what(), or
// "unexpected failure" for a value that is no std::exception.
std::string thrownMessage();

// Runs `body`, first passing the fault point `name` (see faults.h). Anything it throws is caught, logged
// on standard error as "Cuvara: NAME failed: MESSAGE" and handed to `onFailure` (whatever that throws in
// turn is logged and dropped). True when the body ran to its end.
bool guarded(const std::string & name, const std::function<void()> & body, const ThreadFailure & onFailure = nullptr);

// guarded() on a detached thread of its own.
void spawnGuarded(std::string name, std::function<void()> body, ThreadFailure onFailure = nullptr);

}  // namespace cuvara
