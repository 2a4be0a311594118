// Spreading a model over workers: admitting them before a load, judging a spread server that ended on its
// own, and stopping one whose reply stalled. A worker that vanishes makes llama-server abort without
// saying which one it lost, so the host asks every worker again once the server is gone: the workers the
// server was using are free by then and answer, the lost one does not.
#include "spread.h"

#include "core/text.h"
#include "events.h"
#include "launcher.h"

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

void judgeExit(const std::shared_ptr<ServerProcess> & server) {
    if (server->stopping) {
        server->setVerdict("");
        return;
    }
    std::string verdict;
    if (!server->workers.empty())
        for (const WorkerProbe & p : probeWorkers(server->workers)) {
            if (p.error.empty()) continue;
            verdict = workerLostMessage(p.address);
            break;
        }
    if (verdict.empty() && server->stalledAfter > 0) verdict = stallMessage(server->stalledAfter);
    server->setVerdict(verdict);

    std::string message = verdict.empty() ? engineLogUnexpectedEnd()
                                          : lastBytes(verdict, engineErrorBytes);
    {
        std::lock_guard<std::mutex> lock(engineLock);
        // a server still loading is reported by its load; one replaced meanwhile is nobody's concern
        if (engineState.server != server || engineState.state != EngineStage::ready) return;
        engineState.state = EngineStage::error;
        engineState.error = message;
        engineState.server = nullptr;
        engineState.info = nullptr;
    }
    emit("cuvara-engine", Json{{"state", EngineStage::error}, {"error", message}});
}

void stopStalledServer(const std::shared_ptr<ServerProcess> & server, int seconds) {
    int none = 0;
    if (!server->stalledAfter.compare_exchange_strong(none, seconds)) return;
    server->child->kill();
}

std::string stallMessage(int seconds) {
    return "the engine gave no answer for " + std::to_string(seconds) + " seconds and was stopped";
}

}  // namespace cuvara
