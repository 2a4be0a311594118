// A model spread over worker machines, in one place: the check that admits a load's workers before
// llama-server starts, the watch that stops a spread server whose reply went silent, and the judgement on a
// spread server that ended on its own (which worker was lost, or the stall). Touches the engine state only
// under engineLock.
#pragma once

#include <atomic>
#include <chrono>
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

// Why a server the host did not stop ended: a spread server's workers are probed again and the first that
// no longer answers is named; else the stall that stopped it; else "" (nobody to blame, always for a server
// without workers). Takes up to the probe limit.
std::string lostWorkerVerdict(ServerProcess & server);

// The silence watch of one reply. A worker that hangs without closing its connection holds a spread server
// forever, so a reply that goes `seconds` without a byte stops its server, and the server's watcher then
// judges it. Inactive for a server without workers or a limit of 0. The caller polls `stalled`.
class StallWatch {
public:
    StallWatch(std::shared_ptr<ServerProcess> server, int seconds);
    bool active() const { return seconds_ > 0; }
    void touch();  // a byte arrived
    // True once the reply has been silent for the limit; the server is stopped by then.
    bool stalled();

private:
    using Clock = std::chrono::steady_clock;
    std::shared_ptr<ServerProcess> server_;
    int seconds_;
    std::atomic<Clock::rep> last_{0};
};

std::string stallMessage(int seconds);

}  // namespace cuvara
