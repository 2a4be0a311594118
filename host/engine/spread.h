// A model spread over worker machines: the check that admits a load's workers before llama-server starts,
// the verdict on a spread server that ended on its own (which worker was lost), and stopping a server
// whose reply went silent. The launcher calls these; they touch the engine state only under engineLock
// and emit only after releasing it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "workers.h"

namespace cuvara {

struct ServerProcess;

// Stops the running server (a worker serves one client at a time, so a server still holding one would
// make it look silent), then probes every worker. Returns "" when all of them answer with a version our
// engine speaks; otherwise the first refusal sentence, recorded as the engine's error. `probes` gets what
// was learned, in order.
std::string admitWorkers(const std::vector<WorkerAddress> & workers, std::vector<WorkerProbe> & probes);

// Run by every server's watcher once the process has ended. A server the host did not stop is judged:
// a spread server's workers are probed again and the first that no longer answers is named. A server that
// was ready then leaves the engine in "error" with that sentence (or, when no worker is to blame,
// "the engine stopped unexpectedly" and the end of its log), and the "error" engine event is published.
void judgeExit(const std::shared_ptr<ServerProcess> & server);

// A reply made no progress for `seconds`: stop its server, so that the watcher judges it.
void stopStalledServer(const std::shared_ptr<ServerProcess> & server, int seconds);

std::string stallMessage(int seconds);

}  // namespace cuvara
