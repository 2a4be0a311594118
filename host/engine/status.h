// "cuvara.status": the engine state as the page sees it, the machine's processors and memory, and the
// compute devices llama-server reports (probed at most every 300 s, never while engineLock is held).
#pragma once

#include <string>

#include "rpc.h"
#include "workers.h"

namespace cuvara {

// The device records found in the output of "llama-server --list-devices".
Json parseDevices(const std::string & output);

// `workers` are probed (unless the running server uses them: a worker serves one client at a time) and
// listed with the running load's own workers.
Json engineStatus(bool probeDevices, const std::vector<WorkerAddress> & workers = {});

}  // namespace cuvara
