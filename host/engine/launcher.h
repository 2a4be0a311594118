// The engine launcher: at most one llama-server, started on a bottle on a free loopback port with a fresh
// API key, watched by one task per process, and the engine state that status, chat and bench read.
// Only the launcher writes the state, always under engineLock; it never emits an event while holding it.
#pragma once

#include "core/text.h"  // lastBytes, used with the failure message

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "children.h"
#include "rpc.h"
#include "workers.h"

namespace cuvara {

// The effective options of one load, after the clamps.
struct EngineOptions {
    int ctx = 8192;           // tokens, 512 .. 262144
    int threads = 0;          // 1 .. 256 once resolved (0 asks for the physical core count)
    std::string gpu = "auto"; // "auto", "off" or "max"
    bool turbo = true;        // speculative decoding by n-gram lookup
    std::string flash = "auto";
    std::string kv = "f16";   // cache type of both keys and values
    bool mlock = false;
    std::vector<std::string> workers;  // "host:port" of the machines that take a share of the layers
    int stall = 60;           // seconds a reply may go without a token before a spread server is stopped

    Json toJson() const;
};

// Reads the "cuvara.load" arguments; a thread count of 0 becomes `physicalCores`. Workers are read (and
// refused) by readWorkers, not here.
EngineOptions readEngineOptions(const Json & args, int physicalCores);
// The llama-server argument list for one load (the API key travels in the environment, never here).
// `workerDevices` is the number of compute devices all the load's workers offer together.
std::vector<std::string> serverArguments(const std::string & model, int port, const EngineOptions & o,
                                         int logicalCpus, int workerDevices = 0);

// The message of a failed start, from the end of its log: the last error-looking line of the last six,
// else the last line, else "engine exited". Not yet cut to engineErrorBytes.
std::string failureMessage(const std::string & logTail);
// failureMessage of the end of engine.log: why the last server ended.
std::string engineLogFailure();
// An engine error is kept to its last this many bytes.
constexpr size_t engineErrorBytes = 400;
// A server that ended without being asked to: the reply it was writing fails with this sentence alone.
extern const char * const engineStoppedMessage;
// The engine's error then: engineStoppedMessage, then
// ": " and the last lines of its log (the last ones that fit in engineErrorBytes with the sentence).
constexpr int unexpectedEndLines = 3;
std::string unexpectedEndMessage(const std::string & logTail);
// unexpectedEndMessage of the end of engine.log.
std::string engineLogUnexpectedEnd();
// The facts learned about a ready server: its /props answer and its log, plus what the load asked for.
Json serverInfo(const std::string & log, const Json & props, int requestedCtx, const std::string & modelPath);
// The model buffers the log names, one per device, in order: {"name", "bytes"}, plus "worker" for a
// buffer held by a worker ("RPC0[10.0.0.5:50052]").
Json modelBuffers(const std::string & log);

// One started llama-server. The watcher task fires `exited` once the process has ended and its log is closed.
struct ServerProcess {
    std::shared_ptr<Child> child;
    int port = 0;
    std::string apiKey;  // sent as a bearer token on every request the host makes
    std::vector<WorkerAddress> workers;    // the machines holding a share of the model
    std::atomic<bool> stopping{false};     // the host itself is ending it (cork, a new load, shutdown)
    std::atomic<int> stalledAfter{0};      // seconds of silence after which a reply stopped it; 0 if not

    bool hasExited();
    bool waitExit(std::chrono::milliseconds limit);  // true once exited

    void markExited();
    // Why a spread server ended without being asked to: the lost worker's sentence, or "" when no worker
    // is to blame (always "" for a server without workers). Set once by the watcher after the exit;
    // waitVerdict gives none while it is not known.
    void setVerdict(std::string text);
    std::optional<std::string> waitVerdict(std::chrono::milliseconds limit);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool exited_ = false;
    std::optional<std::string> verdict_;
};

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
    Json info = nullptr;
    std::vector<WorkerProbe> workers;       // what the load learned of its workers before it started

    bool running() const { return server && !server->hasExited(); }
};

extern std::mutex engineLock;
extern EngineState engineState;

// Stops the running server (kill, wait up to 5 s for its exit, kill again) and resets the state to idle,
// keeping the error text. The caller holds engineLock.
void stopServer();

std::string engineLogPath();  // dataDir/engine.log
// The last n bytes of a file; the whole file when shorter; "" when it cannot be opened.
std::string readTail(const std::string & path, size_t n);
// A TCP port on 127.0.0.1 that was free a moment ago; 0 on failure.
int freePort();
// Binds an IPv4 address and port once (SO_REUSEADDR, so a closed server's leftover connections do not
// count) and lets go: 0 when it could, else the errno (EADDRINUSE when something holds the port).
int bindError(const std::string & ipv4, int port);
// For the host's own tests: the next start uses `port` instead of a free one.
void useEnginePortOnce(int port);

// The "Authorization" header value for a server's key.
std::string bearer(const std::string & apiKey);

// "cuvara.load", "cuvara.unload", "cuvara.log".
Reply loadMethod(const Json & args);
void unloadEngineQuietly();  // shutdown: stop without an event

extern const char * const engineMissingMessage;
extern const char * const loadReplacedMessage;

}  // namespace cuvara
