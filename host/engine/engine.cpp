// The engine's rows of the method table: each handler reads its arguments and calls the component that
// owns the work (launcher, status, chat, bench, proof). Its only state is whether this start has reopened a bottle.
#include "engine.h"

#include <atomic>
#include <chrono>

#include "bench.h"
#include "cellar/cellar.h"
#include "cellar/paths.h"
#include "core/history.h"
#include "core/logtail.h"
#include "chat.h"
#include "launcher.h"
#include "lifecycle.h"
#include "platform.h"
#include "proof.h"
#include "status.h"

namespace cuvara {

namespace {

constexpr size_t logTailBytes = 20000;

// Whether a page of this run has already been told to reopen the last bottle.
std::atomic<bool> reopenClaimed{false};

}  // namespace

void registerEngineMethods(MethodTable & table) {
    table.add("cuvara.load", loadMethod);
    // "glass": 2 names the second glass (the bottle poured beside the open one for comparing) in load,
    // unload, log and chat; without it they act on the open bottle.
    table.add("cuvara.unload", [](const Json & args) {
        unloadEngine(readGlass(args));
        return Reply::ok(true);
    });
    table.add("cuvara.log", [](const Json & args) {
        return Reply::ok(readTail(engineLogPath(readGlass(args)), logTailBytes));
    });
    table.add("cuvara.status", [](const Json & args) {
        // addresses that are not host:port are left out of the list rather than failing the whole status
        std::vector<WorkerAddress> workers;
        if (args.is_object() && args.contains("workers") && args["workers"].is_array())
            for (const Json & w : args["workers"])
                if (auto a = w.is_string() ? parseWorkerAddress(w.get<std::string>()) : std::nullopt)
                    if (workers.size() < maxWorkers) workers.push_back(*a);
        return Reply::ok(engineStatus(argBool(args, "devices", false), workers));
    });
    // "Reopen last bottle" pours once per start of Cuvara: the first page to ask gets true, every later
    // page (a reload, a second tab) false, so a bottle corked by hand stays corked.
    table.add("cuvara.claimReopen", [](const Json &) { return Reply::ok(!reopenClaimed.exchange(true)); });
    table.add("cuvara.chat", chatMethod);
    table.add("cuvara.stop", stopMethod);
    table.add("cuvara.turn", turnMethod);
    table.add("cuvara.bench", benchMethod);
    table.add("cuvara.benchHistory", [](const Json &) { return Reply::ok(benchHistory()); });
    table.add("cuvara.proof", proofMethod);
    table.add("cuvara.proofHistory", [](const Json &) { return Reply::ok(proofHistory()); });
    addShutdownStep(unloadEngineQuietly);
    // A bottle the engine serves is let go before the cellar deletes it, and followed when it is renamed;
    // its proofs, blind votes and compared replies follow it too, so its ranking and its proof stay its own.
    setBottleHooks({[](const std::string & path) {
                         for (int glass : {firstGlass, secondGlass}) {
                             std::string loaded = loadedModelPath(glass);
                             if (!loaded.empty() && platform::samePath(expand(loaded), path)) unloadEngine(glass);
                         }
                     },
                     [](const std::string & from, const std::string & to) {
                         followRename(from, to);
                         followProofRename(from, to);
                         int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch()).count();
                         followBottleRename([&](const std::string & p) { return platform::samePath(expand(p), from); },
                                            platform::pagePath(to), now);
                     }});
    if (testHooksOn()) {
        // For the host's own tests: the next engine start uses this port instead of a free one (a port taken
        // between its choice and the server's bind).
        table.add("test.enginePort", [](const Json & args) {
            useEnginePortOnce(static_cast<int>(num(args, "port", 0)));
            return Reply::ok(true);
        });
        // The memory the host finds available when it weighs a second bottle (negative: the system's answer
        // again), so that a refusal can be shown on any machine.
        table.add("test.availableMemory", [](const Json & args) {
            useAvailableMemory(static_cast<int64_t>(num(args, "bytes", -1)));
            return Reply::ok(true);
        });
    }
}

}  // namespace cuvara
