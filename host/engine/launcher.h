// The engine launcher: at most one llama-server (server_process.h) per glass, started on a bottle on a free
// loopback port with a fresh API key, and the engine state that status, chat and bench read. The first glass
// is the open bottle; the second holds a bottle poured beside it for comparing, with its own server, port,
// key, log and state, so that corking it, a failed pour or a lost server leave the first alone (and the
// other way round).
// Only the launcher writes the state, always under engineLock; it never emits an event while holding it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "options.h"
#include "rpc.h"
#include "server_process.h"
#include "workers.h"

namespace cuvara {

// The llama-server argument list for one load (the API key travels in the environment, never here).
// `workerDevices` is the number of compute devices all the load's workers offer together.
std::vector<std::string> serverArguments(const std::string & model, int port, const EngineOptions & o,
                                         int logicalCpus, int workerDevices = 0);

// One model buffer the server's log names: its device, its size, and for a buffer held by a worker
// ("RPC0[10.0.0.5:50052]") that worker's address.
struct ModelBuffer {
    std::string name;
    int64_t bytes = 0;
    std::optional<std::string> worker;
};
void to_json(Json & j, const ModelBuffer & b);

// The facts learned about a ready server: its /props answer and its log, plus what the load asked for.
// Spelled in replies and events as {"ctx", "template", "name", "offload", "device", "cpu", "devices"}.
struct ServerInfo {
    int64_t ctx = 0;                             // tokens the server was made with
    bool chatTemplate = false;                   // the bottle brings a chat template
    std::string name;                            // the bottle's name
    std::optional<std::array<int64_t, 2>> offload;  // layers on a device, of all; known only with a device
    std::optional<std::string> device;           // the device the model uses
    std::optional<std::string> cpu;              // the CPU backend variant loaded
    std::vector<ModelBuffer> devices;            // one per device, in order

    Json toJson() const;
};
ServerInfo serverInfo(const std::string & log, const Json & props, int requestedCtx, const std::string & modelPath);
// The model buffers the log names, one per device, in order.
std::vector<ModelBuffer> modelBuffers(const std::string & log);

// Where the engine stands; spelled "idle", "loading", "ready" and "error" in status and events only.
enum class EngineStage { idle, loading, ready, error };
NLOHMANN_JSON_SERIALIZE_ENUM(EngineStage, {
    {EngineStage::idle, "idle"},
    {EngineStage::loading, "loading"},
    {EngineStage::ready, "ready"},
    {EngineStage::error, "error"},
})

struct EngineState {
    std::shared_ptr<ServerProcess> server;  // null when none
    int port = 0;
    std::string modelPath;                  // kept after a failed load (the bench falls back to it)
    std::optional<EngineOptions> opts;      // none: reported as an empty map
    EngineStage state = EngineStage::idle;
    std::string error;                      // the last failed load's message; cleared when a load starts
    std::optional<ServerInfo> info;         // once ready; none: reported as null
    std::vector<WorkerProbe> workers;       // what the load learned of its workers before it started

    bool running() const { return server && !server->hasExited(); }
};

extern std::mutex engineLock;
extern EngineState engineState;  // the first glass
extern EngineState secondState;  // the second glass

// The glasses, named 1 and 2 as "glass" in arguments, status and events.
constexpr int firstGlass = 1;
constexpr int secondGlass = 2;
// The state of a glass (any other number is the first). The caller holds engineLock.
EngineState & glassState(int glass);
// The glass an argument object names: 2 when "glass" is 2, else 1.
int readGlass(const Json & args);
// Publishes a "cuvara-engine" event for a glass: the detail with its "glass" added.
void engineEvent(int glass, Json detail);

// Stops a glass's running server (kill, wait up to 5 s for its exit, kill again) and resets its state to
// idle, keeping the error text. The caller holds engineLock.
void stopServer(int glass = firstGlass);

// For the host's own tests: the next start uses `port` instead of a free one.
void useEnginePortOnce(int port);

// What a poured bottle of `fileBytes` is expected to take in memory (the bottle card's estimate on the page).
int64_t memoryEstimate(int64_t fileBytes);
// Whether a second bottle may be poured beside the first: "" when both estimates fit in `available` bytes
// together, else the sentence that names both and the memory (`memory`: "memory", "GPU memory"). `first` is 0
// when no bottle is open or the first bottle takes nothing from `available`.
std::string pairMemoryRefusal(int64_t first, int64_t second, int64_t available, const std::string & memory = "memory");
// The memory a second pour is weighed against. Layers kept on the CPU take RAM; "max" puts every layer on the
// graphics processors, so only their free memory counts; "auto" lets llama.cpp fill them and keep the rest in
// RAM, so both count. A probe of the devices already leaves out what the first glass's layers hold there.
struct PourRoom {
    int64_t available = 0;
    bool firstCounts = true;  // the first glass's estimate comes out of `available`
    std::string memory = "memory";
    bool operator==(const PourRoom &) const = default;
};
PourRoom pourRoom(GpuMode gpu, int64_t ramAvailable, int64_t gpuFree, bool firstOnGpu);
// For the host's own tests: the memory the host finds available from now on (negative: ask the system).
void useAvailableMemory(int64_t bytes);

// "cuvara.load", "cuvara.unload", "cuvara.log".
Reply loadMethod(const Json & args);
void unloadEngineQuietly();  // shutdown: stop both glasses without an event

extern const char * const engineMissingMessage;
extern const char * const loadReplacedMessage;
extern const char * const secondGlassWorkersMessage;
// Flash attention "off" with a Q8 or Q4 KV cache, a pair the engine cannot load.
extern const char * const cacheNeedsFlashMessage;

}  // namespace cuvara
