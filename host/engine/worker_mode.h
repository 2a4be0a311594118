// `cuvara --worker`: this machine lends its memory and processors to a Cuvara on another machine. The host
// runs the engine's RPC server as a supervised child instead of its window and local server.
#pragma once

#include <string>
#include <vector>

namespace cuvara {

// Runs the worker until SIGINT or SIGTERM; `args` are the arguments after "--worker". Returns the exit
// code: 0 after a signal, 1 when the worker cannot start, 2 for a usage error.
int runWorker(const std::vector<std::string> & args);

// Cuvara's cache folder: $XDG_CACHE_HOME (else ~/.cache) joined with "Cuvara"; the worker keeps the engine's
// tensor cache in it, proofs their reference distributions.
std::string workerCacheFolder();

}  // namespace cuvara
