// Spreading a model over workers: admitting them before a load, stopping a server whose reply stalled, and
// judging a spread server that ended on its own. A worker that vanishes makes llama-server abort without
// saying which one it lost, so the host asks every worker again once the server is gone: the workers the
// server was using are free by then and answer, the lost one does not.
#include "spread.h"

#include "launcher.h"
#include "server_process.h"

namespace cuvara {

std::string admitWorkers(const std::vector<WorkerAddress> & workers, std::vector<WorkerProbe> & probes) {
    {
        std::lock_guard<std::mutex> lock(engineLock);
        stopServer();
    }
    probes = probeWorkers(workers);
    for (const WorkerProbe & p : probes) {
        if (p.error.empty()) continue;
        std::lock_guard<std::mutex> lock(engineLock);
        if (!engineState.server) {  // unless a later load has started a server meanwhile
            engineState.state = EngineStage::error;
            engineState.error = p.error;
            engineState.workers = probes;
        }
        return p.error;
    }
    return "";
}

std::string lostWorkerVerdict(ServerProcess & server) {
    if (!server.workers.empty())
        for (const WorkerProbe & p : probeWorkers(server.workers))
            if (!p.error.empty()) return workerLostMessage(p.address.text());
    if (server.stalledAfter > 0) return stallMessage(server.stalledAfter);
    return "";
}

StallWatch::StallWatch(std::shared_ptr<ServerProcess> server, int seconds)
    : server_(std::move(server)), seconds_(server_->workers.empty() ? 0 : seconds) {
    touch();
}

void StallWatch::touch() { last_ = Clock::now().time_since_epoch().count(); }

bool StallWatch::stalled() {
    if (!active()) return false;
    auto idle = Clock::now() - Clock::time_point(Clock::duration(last_.load()));
    if (idle < std::chrono::seconds(seconds_)) return false;
    int none = 0;
    if (server_->stalledAfter.compare_exchange_strong(none, seconds_)) server_->child->kill();
    return true;
}

std::string stallMessage(int seconds) {
    return "the engine gave no answer for " + std::to_string(seconds) + " seconds and was stopped";
}

}  // namespace cuvara
