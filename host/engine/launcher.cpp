// Pouring and corking: starts llama-server on a bottle, waits for it to answer, learns what it runs on, and
// stops it. Owns engineState; the process itself is server_process.cpp's. A load releases engineLock for its whole wait, so it checks
// that its own server is still the current one before it writes anything back: a load whose server was
// replaced or stopped meanwhile reports that and leaves the state to whoever replaced it.
#include "launcher.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "cellar/paths.h"
#include "core/files.h"
#include "core/logtail.h"
#include "core/paths.h"
#include "core/pattern.h"
#include "core/ports.h"
#include "core/text.h"
#include "engine.h"
#include "events.h"
#include "platform.h"
#include "spread.h"
#include "status.h"

namespace cuvara {

std::mutex engineLock;
EngineState engineState;
EngineState secondState;

const char * const engineMissingMessage = "the Cuvara engine is missing \xe2\x80\x94 reinstall Cuvara";
const char * const loadReplacedMessage = "the load was cancelled before the engine was ready";
const char * const secondGlassWorkersMessage = "the second glass runs on this computer only \xe2\x80\x94 pour it without workers";
const char * const cacheNeedsFlashMessage =
    "a Q8 or Q4 KV cache needs flash attention \xe2\x80\x94 set Flash attention to Auto or On, or the KV cache to F16";

namespace {

constexpr size_t infoLogBytes = 1048576;
constexpr auto healthInterval = std::chrono::milliseconds(300);
constexpr auto readyLimit = std::chrono::seconds(600);
// What llama-server logs when its port was taken after freePort chose it; such a start is tried again. Its
// logger writes from a thread of its own and may lose the last lines at exit, so the port is asked too.
const char * const portTakenLine = "couldn't bind HTTP server socket";
constexpr int portRetries = 2;
// llama-server's last words when a start fails: its own line (the model, or its HTTP server), or ggml's abort
// ("file.cpp:941: what went wrong", as a driver's refusal can end); and how long it then has to end.
const char * const exitingLine = "exiting due to ";
constexpr size_t exitingTailBytes = 4096;
constexpr auto exitingGrace = std::chrono::seconds(2);

bool saysItIsEnding(const std::string & tail) {
    static const Pattern aborted(R"(^[^\s:]+\.(?:c|cc|cpp|h):\d+: )", true);
    return tail.find(exitingLine) != std::string::npos || !aborted.match(tail).empty();
}

std::atomic<int> portForTests{0};  // used once instead of freePort() when set
std::atomic<int64_t> memoryForTests{-1};  // the available memory when not negative

// What the server's log says about where it runs.
struct LogPatterns {
    Pattern offload{R"(offloaded (\d+)/(\d+) layers to GPU)"};
    // The name runs to the device's own closing parenthesis: names such as "llvmpipe (LLVM 15.0.6, 256 bits)"
    // or "AMD Radeon RX 6700 XT (RADV NAVI22)" carry parentheses of their own.
    Pattern device{R"(using device (\S+) \(((?:[^()\n]++|\((?2)\))*)\))"};
    Pattern cpu{R"(loaded CPU backend from .*ggml-cpu-(\w+)\.(?:so|dll))"};
};

const LogPatterns & logPatterns() {
    static const LogPatterns p;
    return p;
}

httplib::Headers authHeaders(const std::string & key) { return {{"Authorization", bearer(key)}}; }

bool healthOk(int port, const std::string & key) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_connection_timeout(1, 0);
    cli.set_read_timeout(5, 0);
    auto res = cli.Get("/health", authHeaders(key));
    return res && res->status == 200;
}

Json fetchProps(int port, const std::string & key) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_connection_timeout(2, 0);
    cli.set_read_timeout(30, 0);
    auto res = cli.Get("/props", authHeaders(key));
    if (!res || res->status != 200) return Json::object();
    Json props = Json::parse(res->body, nullptr, false);
    return props.is_object() ? props : Json::object();
}

Json readyDetail(const std::string & path, const ServerInfo & info, const EngineOptions & opts) {
    return Json{{"state", EngineStage::ready}, {"model", slashes(path)}, {"info", info.toJson()}, {"opts", opts.toJson()}};
}

// Run by a server's watcher once a server the host did not stop has ended and been judged. A server that
// was ready leaves the engine in "error" with the verdict (or, when no worker is to blame, "the engine
// stopped unexpectedly" and the end of its log), and the "error" engine event is published.
void serverEnded(const std::shared_ptr<ServerProcess> & server) {
    const int glass = server->glass;
    std::string verdict = server->waitVerdict(std::chrono::milliseconds(0)).value_or("");
    std::string message = verdict.empty() ? engineLogUnexpectedEnd(glass) : lastBytes(verdict, engineErrorBytes);
    {
        std::lock_guard<std::mutex> lock(engineLock);
        EngineState & state = glassState(glass);
        // a server still loading is reported by its load; one replaced meanwhile is nobody's concern
        if (state.server != server || state.state != EngineStage::ready) return;
        state.state = EngineStage::error;
        state.error = message;
        state.server = nullptr;
        state.info.reset();
    }
    engineEvent(glass, Json{{"state", EngineStage::error}, {"error", message}});
}

// Under engineLock: stops whatever runs, then opens a fresh log and starts the server on it. On success
// the state describes the new server ("loading") and `started` is it; otherwise the error is returned and
// the state is idle.
std::string startServerLocked(int glass, const std::string & model, const EngineOptions & opts,
                              const std::vector<WorkerProbe> & probes, std::shared_ptr<ServerProcess> & started) {
    stopServer(glass);
    int port = portForTests.exchange(0);
    if (port == 0) port = freePort();
    int workerDevices = 0;
    for (const WorkerProbe & w : probes) workerDevices += w.devices;
    std::vector<std::string> args = serverArguments(model, port, opts, platform::logicalCores(), workerDevices);
    std::shared_ptr<ServerProcess> server;
    if (std::string error = startServerProcess(glass, args, port, opts.workers, serverEnded, server); !error.empty())
        return error;

    EngineState & state = glassState(glass);
    state.server = server;
    state.port = port;
    state.modelPath = model;
    state.opts = opts;
    state.state = EngineStage::loading;
    state.error.clear();
    state.info.reset();
    state.workers = probes;
    started = server;
    return "";
}

Reply waitForServer(const std::string & model, const EngineOptions & opts, std::shared_ptr<ServerProcess> mine,
                    int retries = portRetries);

// The server ended before it answered. `retries`: starts left for a port taken by someone else.
Reply failedStart(const std::string & model, const EngineOptions & opts, const std::shared_ptr<ServerProcess> & mine,
                  int retries) {
    const int glass = mine->glass;
    std::string tail = engineLogTail(glass);
    std::string message = failureMessage(tail);
    if (!mine->workers.empty()) {
        // a worker that went away while the model was being sent is a better answer than the engine's abort
        std::optional<std::string> lost = mine->waitVerdict(verdictWait);
        if (lost && !lost->empty()) message = *lost;
    }
    std::unique_lock<std::mutex> lock(engineLock);
    EngineState & state = glassState(glass);
    if (state.server != mine) return Reply::fail(loadReplacedMessage);
    if (retries > 0 && (tail.find(portTakenLine) != std::string::npos || bindError("127.0.0.1", mine->port) == EADDRINUSE)) {
        // Another program bound the port between its choice and the server's start: a new port, same load.
        std::shared_ptr<ServerProcess> again;
        std::vector<WorkerProbe> probes = state.workers;
        std::string error = startServerLocked(glass, model, opts, probes, again);
        lock.unlock();
        if (!error.empty()) return Reply::fail(error);
        return waitForServer(model, opts, again, retries - 1);
    }
    if (opts.turbo && lower(message).find("spec") != std::string::npos) {
        // Speculative decoding is blamed: start once more without it, in the same hold of the lock, so that
        // no later load can slip in between and be stopped by this retry.
        EngineOptions plain = opts;
        plain.turbo = false;
        std::shared_ptr<ServerProcess> again;
        std::vector<WorkerProbe> probes = state.workers;
        std::string error = startServerLocked(glass, model, plain, probes, again);
        lock.unlock();
        if (!error.empty()) return Reply::fail(error);
        engineEvent(glass, Json{{"state", EngineStage::loading}, {"model", slashes(model)}});
        return waitForServer(model, plain, again, retries);
    }
    message = lastBytes(message, engineErrorBytes);
    state.state = EngineStage::error;
    state.error = message;
    state.server = nullptr;
    lock.unlock();
    engineEvent(glass, Json{{"state", EngineStage::error}, {"error", message}});
    return Reply::fail(message);
}

Reply waitForServer(const std::string & model, const EngineOptions & opts, std::shared_ptr<ServerProcess> mine,
                    int retries) {
    auto begun = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> saidExiting;
    for (;;) {
        if (mine->hasExited()) return failedStart(model, opts, mine, retries);
        if (healthOk(mine->port, mine->apiKey)) break;
        auto now = std::chrono::steady_clock::now();
        if (now - begun >= readyLimit) break;  // treated as ready
        // A server that has said it is ending but has not ended (under Wine, one that loaded the Vulkan
        // driver never finishes its exit or its abort) is ended for it, and its start fails with what it said.
        if (!saidExiting && saysItIsEnding(readTail(engineLogPath(mine->glass), exitingTailBytes))) saidExiting = now;
        if (saidExiting && now - *saidExiting >= exitingGrace) {
            mine->stop();
            return failedStart(model, opts, mine, retries);
        }
        mine->waitExit(healthInterval);
    }
    auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun)
                      .count() / 100;
    double secs = static_cast<double>(tenths) / 10.0;

    Json props = fetchProps(mine->port, mine->apiKey);
    const int glass = mine->glass;
    ServerInfo info = serverInfo(readTail(engineLogPath(glass), infoLogBytes), props, opts.ctx, model);
    std::string serving;  // the bottle may have been renamed while it loaded
    {
        std::lock_guard<std::mutex> lock(engineLock);
        EngineState & state = glassState(glass);
        if (state.server != mine) return Reply::fail(loadReplacedMessage);
        serving = state.modelPath;
        if (serving != model) info.name = bottleName(serving);
        state.state = EngineStage::ready;
        state.info = info;
    }
    engineEvent(glass, readyDetail(serving, info, opts));
    return Reply::ok(Json{{"ok", true}, {"info", info.toJson()}, {"opts", opts.toJson()}, {"secs", secs}});
}

}  // namespace

std::vector<std::string> serverArguments(const std::string & model, int port, const EngineOptions & o,
                                         int logicalCpus, int workerDevices) {
    const char * flash = rowOf(o.flash).keyword;
    const char * kv = rowOf(o.kv).keyword;
    std::vector<std::string> a = {"-m", model, "--host", "127.0.0.1", "--port", std::to_string(port),
                                  "-c", std::to_string(o.ctx), "-t", std::to_string(o.threads),
                                  "-tb", std::to_string(logicalCpus), "-np", "1", "--jinja", "-fa", flash,
                                  "--no-webui", "--metrics", "-ctk", kv, "-ctv", kv};
    const GpuModeRow & gpu = rowOf(o.gpu);
    if (!o.workers.empty()) {
        // The workers' devices exist only once --rpc has registered them, so it goes before any device
        // option.
        std::string list;
        for (const WorkerAddress & w : o.workers) list += (list.empty() ? "" : ",") + w.text();
        a.insert(a.end(), {"--rpc", list});
    }
    if (!gpu.localDevices && !o.workers.empty()) {
        // no local GPU: the layers go to the workers' devices alone
        std::string devices;
        for (int d = 0; d < std::max(workerDevices, 1); ++d)
            devices += (devices.empty() ? "RPC" : ",RPC") + std::to_string(d);
        a.insert(a.end(), {"-ngl", allLayers, "--device", devices});
    } else if (!gpu.localDevices) {
        a.insert(a.end(), {"-ngl", gpu.layers, "--device", "none"});
    } else if (gpu.layers) {
        a.insert(a.end(), {"-ngl", gpu.layers});
    }
    if (o.turbo) a.insert(a.end(), {"--spec-type", "ngram-mod"});
    if (o.mlock) a.push_back("--mlock");
    // The model-loading lines the info is read from (devices, offloaded layers, model buffers) are written
    // only from this log level on; replies add a few lines each.
    a.insert(a.end(), {"-lv", "4"});
    return a;
}

void to_json(Json & j, const ModelBuffer & b) {
    j = Json{{"name", b.name}, {"bytes", b.bytes}};
    if (b.worker) j["worker"] = *b.worker;
}

Json ServerInfo::toJson() const {
    Json j = Json::object();
    j["ctx"] = ctx;
    j["template"] = chatTemplate;
    j["name"] = name;
    j["offload"] = offload ? Json::array({(*offload)[0], (*offload)[1]}) : Json(nullptr);
    j["device"] = device ? Json(*device) : Json(nullptr);
    j["cpu"] = cpu ? Json(*cpu) : Json(nullptr);
    j["devices"] = devices;
    return j;
}

ServerInfo serverInfo(const std::string & log, const Json & props, int requestedCtx, const std::string & modelPath) {
    ServerInfo info;
    info.ctx = requestedCtx;
    if (props.contains("default_generation_settings") && props["default_generation_settings"].is_object()) {
        const Json & d = props["default_generation_settings"];
        if (d.contains("n_ctx") && d["n_ctx"].is_number()) info.ctx = d["n_ctx"].get<int64_t>();
    }
    if (props.contains("chat_template")) {
        const Json & t = props["chat_template"];
        info.chatTemplate = !t.is_null() && (!t.is_string() || !t.get<std::string>().empty());
    }
    info.name = bottleName(modelPath);

    // With the RPC backend in the engine, llama-server reports offloaded layers even when no device holds
    // any (a CPU-only load says "offloaded 0/N", or N/N for "-ngl 999"): the figure counts only when the
    // log names a device the model uses.
    std::vector<std::string> device = logPatterns().device.match(log);
    if (std::vector<std::string> m = logPatterns().offload.match(log); !device.empty() && !m.empty()) {
        try {
            info.offload = std::array<int64_t, 2>{std::stoll(m[1]), std::stoll(m[2])};
        } catch (const std::exception &) {
            // digits too long for a number: leave it unknown
        }
    }
    if (!device.empty()) info.device = device[2];
    if (std::vector<std::string> m = logPatterns().cpu.match(log); !m.empty()) info.cpu = m[1];
    info.devices = modelBuffers(log);
    return info;
}

std::vector<ModelBuffer> modelBuffers(const std::string & log) {
    static const Pattern bufferLine(R"(^[^\n]*?\s(\S+) model buffer size\s*=\s*([0-9.]+) MiB)", true);
    static const Pattern workerName(R"(^RPC\d+\[(.+)\]$)");
    std::vector<ModelBuffer> list;
    for (const std::vector<std::string> & m : bufferLine.matchAll(log)) {
        ModelBuffer b{m[1], static_cast<int64_t>(std::strtod(m[2].c_str(), nullptr) * 1048576.0), std::nullopt};
        if (std::vector<std::string> w = workerName.match(m[1]); !w.empty()) b.worker = w[1];
        list.push_back(std::move(b));
    }
    return list;
}

EngineState & glassState(int glass) { return glass == secondGlass ? secondState : engineState; }

int readGlass(const Json & args) { return num(args, "glass", firstGlass) == secondGlass ? secondGlass : firstGlass; }

void engineEvent(int glass, Json detail) {
    detail["glass"] = glass;
    emit("cuvara-engine", detail);
}

void stopServer(int glass) {
    EngineState & state = glassState(glass);
    if (auto s = state.server) s->stop();
    std::string error = state.error;
    state = EngineState{};
    state.error = error;
}

void useEnginePortOnce(int port) { portForTests = port; }

int64_t memoryEstimate(int64_t fileBytes) {
    return static_cast<int64_t>(static_cast<double>(std::max<int64_t>(fileBytes, 0)) * 1.15) + 300000000;
}

PourRoom pourRoom(GpuMode gpu, int64_t ramAvailable, int64_t gpuFree, bool firstOnGpu) {
    if (gpu == GpuMode::off || gpuFree <= 0) return PourRoom{ramAvailable, true, "memory"};
    if (gpu == GpuMode::max) return PourRoom{gpuFree, false, "GPU memory"};
    return PourRoom{ramAvailable > 0 ? ramAvailable + gpuFree : 0, !firstOnGpu, "memory"};
}

std::string pairMemoryRefusal(int64_t first, int64_t second, int64_t available, const std::string & memory) {
    if (available <= 0 || first + second <= available) return "";  // unknown memory refuses nothing
    auto gb = [](int64_t bytes) {
        char text[32];
        snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1e9);
        return std::string(text);
    };
    if (first <= 0)
        return "this bottle needs about " + gb(second) + " of " + memory + ", but only " + gb(available) + " is free";
    return "the two bottles need about " + gb(first) + " and " + gb(second) + " of " + memory + " together, but only " +
           gb(available) + " is free";
}

void useAvailableMemory(int64_t bytes) { memoryForTests = bytes; }

namespace {

// "" when the second glass may take `model` beside the first glass's bottle, else why not.
std::string secondGlassRefusal(const std::string & model, GpuMode gpu) {
    std::string first;
    bool firstOnGpu = false;
    {
        std::lock_guard<std::mutex> lock(engineLock);
        if (engineState.running()) {
            first = engineState.modelPath;
            firstOnGpu = engineState.info && engineState.info->offload && (*engineState.info->offload)[0] > 0;
        }
    }
    int64_t firstNeed = 0;
    if (!first.empty()) {
        platform::PathFacts f = platform::pathFacts(first);
        if (f.exists) firstNeed = memoryEstimate(f.size);
    }
    int64_t available = memoryForTests.load();
    if (available < 0) available = platform::memory().available;
    int64_t gpuFree = 0;
    // on a PC with a GPU, probed now: the first glass may have just taken its share
    if (gpu != GpuMode::off && !computeDevices(false).empty())
        for (const ComputeDevice & d : computeDevices(true)) gpuFree += d.free;
    PourRoom room = pourRoom(gpu, available, gpuFree, firstOnGpu);
    return pairMemoryRefusal(room.firstCounts ? firstNeed : 0, memoryEstimate(platform::pathFacts(model).size),
                             room.available, room.memory);
}

}  // namespace

Reply loadMethod(const Json & args) {
    SafePath model = safeModel(argString(args, "path"));
    if (!model.error.empty()) return Reply::fail(model.error);
    if (!platform::canRun(programPath("llama-server"))) return Reply::fail(engineMissingMessage);
    const int glass = readGlass(args);
    EngineOptions opts = readEngineOptions(args, platform::physicalCores());
    // refused before anything is stopped: the server would only fail the same way after a wait
    if (opts.flash == FlashMode::off && cacheNeedsFlash(opts.kv)) return Reply::fail(cacheNeedsFlashMessage);
    WorkerList workers = readWorkers(args);
    if (!workers.error.empty()) return Reply::fail(workers.error);
    opts.workers = workers.workers;
    if (glass == secondGlass) {
        // A worker serves one client at a time, and the first glass may hold it: the second stays here.
        if (!opts.workers.empty()) return Reply::fail(secondGlassWorkersMessage);
        // A second bottle that would push the first out of memory is refused before anything is stopped.
        if (std::string refused = secondGlassRefusal(model.path, opts.gpu); !refused.empty()) return Reply::fail(refused);
    }

    makeFolders(dataDir);
    std::vector<WorkerProbe> probes;
    if (!workers.workers.empty()) {
        std::string refused = admitWorkers(workers.workers, probes);
        if (!refused.empty()) {
            engineEvent(firstGlass, Json{{"state", EngineStage::error}, {"error", refused}});
            return Reply::fail(refused);
        }
    }
    std::shared_ptr<ServerProcess> mine;
    {
        std::lock_guard<std::mutex> lock(engineLock);
        std::string error = startServerLocked(glass, model.path, opts, probes, mine);
        if (!error.empty()) return Reply::fail(error);
    }
    engineEvent(glass, Json{{"state", EngineStage::loading}, {"model", slashes(model.path)}});
    return waitForServer(model.path, opts, mine);
}

void unloadEngineQuietly() {
    std::lock_guard<std::mutex> lock(engineLock);
    stopServer(firstGlass);
    stopServer(secondGlass);
}

// ---- the contract other parts of the host use ----

std::string loadedModelPath(int glass) {
    std::lock_guard<std::mutex> lock(engineLock);
    const EngineState & state = glassState(glass);
    return state.running() ? state.modelPath : "";
}

void unloadEngine(int glass) {
    {
        std::lock_guard<std::mutex> lock(engineLock);
        stopServer(glass);
    }
    engineEvent(glass, Json{{"state", EngineStage::idle}});
}

void followRename(const std::string & from, const std::string & to) {
    for (int glass : {firstGlass, secondGlass}) {
        Json event;
        {
            std::lock_guard<std::mutex> lock(engineLock);
            EngineState & state = glassState(glass);
            if (!state.running() || !platform::samePath(state.modelPath, from)) continue;
            state.modelPath = to;
            if (state.info) state.info->name = bottleName(to);
            if (state.state == EngineStage::ready && state.opts && state.info)
                event = readyDetail(to, *state.info, *state.opts);
            else
                event = Json{{"state", state.state}, {"model", slashes(to)}};
        }
        engineEvent(glass, event);
    }
}

}  // namespace cuvara
