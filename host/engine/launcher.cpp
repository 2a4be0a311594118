// Pouring and corking: starts llama-server on a bottle, waits for it to answer, learns what it runs on, and
// stops it. Owns engineState and engine.log. A load releases engineLock for its whole wait, so it checks
// that its own server is still the current one before it writes anything back: a load whose server was
// replaced or stopped meanwhile reports that and leaves the state to whoever replaced it.
#include "launcher.h"
#include "core/text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cellar/paths.h"
#include "cellar/pattern.h"
#include "engine.h"
#include "events.h"
#include "core/paths.h"
#include "platform.h"
#include "spread.h"

namespace cuvara {

std::mutex engineLock;
EngineState engineState;

const char * const engineMissingMessage = "the Cuvara engine is missing \xe2\x80\x94 reinstall Cuvara";
const char * const loadReplacedMessage = "the load was cancelled before the engine was ready";

namespace {

constexpr size_t failureTailBytes = 8000;
constexpr size_t infoLogBytes = 1048576;
constexpr auto healthInterval = std::chrono::milliseconds(300);
constexpr auto readyLimit = std::chrono::seconds(600);
constexpr auto stopGrace = std::chrono::seconds(5);
// What llama-server logs when its port was taken after freePort chose it; such a start is tried again. Its
// logger writes from a thread of its own and may lose the last lines at exit, so the port is asked too.
const char * const portTakenLine = "couldn't bind HTTP server socket";
constexpr int portRetries = 2;
constexpr auto verdictWait = std::chrono::seconds(5);  // the watcher's probe of the workers takes at most 2.5

std::atomic<int> portForTests{0};  // used once instead of freePort() when set

// What the server's log says about where it runs.
struct LogPatterns {
    Pattern offload{R"(offloaded (\d+)/(\d+) layers to GPU)"};
    Pattern device{R"(using device (\S+) \(([^)]+)\))"};
    Pattern cpu{R"(loaded CPU backend from .*ggml-cpu-(\w+)\.(?:so|dll))"};
};

const LogPatterns & logPatterns() {
    static const LogPatterns p;
    return p;
}

std::string pickOne(const std::string & given, std::initializer_list<const char *> allowed, const char * fallback) {
    for (const char * a : allowed)
        if (given == a) return given;
    return fallback;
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

Json readyDetail(const std::string & path, const Json & info, const EngineOptions & opts) {
    return Json{{"state", EngineStage::ready}, {"model", slashes(path)}, {"info", info}, {"opts", opts.toJson()}};
}

// Under engineLock: stops whatever runs, then opens a fresh log and starts the server on it. On success
// the state describes the new server ("loading") and `started` is it; otherwise the error is returned and
// the state is idle.
std::string startServerLocked(const std::string & model, const EngineOptions & opts,
                              const std::vector<WorkerProbe> & probes, std::shared_ptr<ServerProcess> & started) {
    stopServer();
    int port = portForTests.exchange(0);
    if (port == 0) port = freePort();
    int workerDevices = 0;
    for (const WorkerProbe & w : probes) workerDevices += w.devices;
    std::vector<std::string> args = serverArguments(model, port, opts, platform::logicalCores(), workerDevices);

    std::string log = engineLogPath();
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::string(strerror(errno));

    auto server = std::make_shared<ServerProcess>();
    server->port = port;
    for (const std::string & w : opts.workers)
        if (auto a = parseWorkerAddress(w)) server->workers.push_back(*a);
    server->apiKey = randomToken();
    if (server->apiKey.empty()) {
        close(fd);
        return "cannot make an API key for the engine";
    }
    Command cmd = command(Context::background(), programPath("llama-server"), args);
    cmd.out = Output::file;
    cmd.err = Output::file;
    cmd.fileFd = fd;
    // Through the environment, so that the key shows neither in the process list nor in the log.
    // An abort (a lost worker) would otherwise attach a debugger to print a backtrace nobody reads.
    cmd.env = {"LLAMA_API_KEY=" + server->apiKey, "GGML_NO_BACKTRACE=1"};
    Child::Started s = start(cmd);
    if (!s.child) {
        close(fd);
        return s.error;
    }
    adopt(s.child);
    server->child = s.child;
    std::thread([server, fd] {
        server->child->wait();
        close(fd);
        server->markExited();
        judgeExit(server);
    }).detach();

    engineState.server = server;
    engineState.port = port;
    engineState.modelPath = model;
    engineState.opts = opts;
    engineState.state = EngineStage::loading;
    engineState.error.clear();
    engineState.info = nullptr;
    engineState.workers = probes;
    started = server;
    return "";
}

Reply waitForServer(const std::string & model, const EngineOptions & opts, std::shared_ptr<ServerProcess> mine,
                    int retries = portRetries);

// The server ended before it answered. `retries`: starts left for a port taken by someone else.
Reply failedStart(const std::string & model, const EngineOptions & opts, const std::shared_ptr<ServerProcess> & mine,
                  int retries) {
    std::string tail = readTail(engineLogPath(), failureTailBytes);
    std::string message = failureMessage(tail);
    if (!mine->workers.empty()) {
        // a worker that went away while the model was being sent is a better answer than the engine's abort
        std::optional<std::string> lost = mine->waitVerdict(verdictWait);
        if (lost && !lost->empty()) message = *lost;
    }
    std::unique_lock<std::mutex> lock(engineLock);
    if (engineState.server != mine) return Reply::fail(loadReplacedMessage);
    if (retries > 0 && (tail.find(portTakenLine) != std::string::npos || bindError("127.0.0.1", mine->port) == EADDRINUSE)) {
        // Another program bound the port between its choice and the server's start: a new port, same load.
        std::shared_ptr<ServerProcess> again;
        std::vector<WorkerProbe> probes = engineState.workers;
        std::string error = startServerLocked(model, opts, probes, again);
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
        std::vector<WorkerProbe> probes = engineState.workers;
        std::string error = startServerLocked(model, plain, probes, again);
        lock.unlock();
        if (!error.empty()) return Reply::fail(error);
        emit("cuvara-engine", Json{{"state", EngineStage::loading}, {"model", slashes(model)}});
        return waitForServer(model, plain, again, retries);
    }
    message = lastBytes(message, engineErrorBytes);
    engineState.state = EngineStage::error;
    engineState.error = message;
    engineState.server = nullptr;
    lock.unlock();
    emit("cuvara-engine", Json{{"state", EngineStage::error}, {"error", message}});
    return Reply::fail(message);
}

Reply waitForServer(const std::string & model, const EngineOptions & opts, std::shared_ptr<ServerProcess> mine,
                    int retries) {
    auto begun = std::chrono::steady_clock::now();
    for (;;) {
        if (mine->hasExited()) return failedStart(model, opts, mine, retries);
        if (healthOk(mine->port, mine->apiKey)) break;
        if (std::chrono::steady_clock::now() - begun >= readyLimit) break;  // treated as ready
        mine->waitExit(healthInterval);
    }
    auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun)
                      .count() / 100;
    double secs = static_cast<double>(tenths) / 10.0;

    Json props = fetchProps(mine->port, mine->apiKey);
    Json info = serverInfo(readTail(engineLogPath(), infoLogBytes), props, opts.ctx, model);
    {
        std::lock_guard<std::mutex> lock(engineLock);
        if (engineState.server != mine) return Reply::fail(loadReplacedMessage);
        engineState.state = EngineStage::ready;
        engineState.info = info;
    }
    emit("cuvara-engine", readyDetail(model, info, opts));
    return Reply::ok(Json{{"ok", true}, {"info", info}, {"opts", opts.toJson()}, {"secs", secs}});
}

}  // namespace

Json EngineOptions::toJson() const {
    return Json{{"ctx", ctx}, {"threads", threads}, {"gpu", gpu}, {"turbo", turbo},
                {"flash", flash}, {"kv", kv}, {"mlock", mlock}, {"workers", workers}, {"stall", stall}};
}

EngineOptions readEngineOptions(const Json & args, int physicalCores) {
    EngineOptions o;
    double ctx = num(args, "ctx", 8192);
    if (!(ctx < 262144)) ctx = 262144;  // NaN too
    if (ctx < 512) ctx = 512;
    o.ctx = static_cast<int>(ctx);

    double threads = num(args, "threads", 0);
    if (!(threads < 256)) threads = threads >= 256 ? 256 : 0;
    if (threads < 0) threads = 0;
    o.threads = static_cast<int>(threads);
    if (o.threads == 0) o.threads = physicalCores;

    o.gpu = pickOne(argString(args, "gpu"), {"auto", "off", "max"}, "auto");
    o.turbo = argBool(args, "turbo", true);
    o.flash = pickOne(argString(args, "flash"), {"auto", "on", "off"}, "auto");
    o.kv = pickOne(argString(args, "kv"), {"f16", "q8_0", "q4_0"}, "f16");
    o.mlock = argBool(args, "mlock", false);
    double stall = num(args, "stall", 60);
    if (!(stall < 3600)) stall = stall >= 3600 ? 3600 : 60;  // NaN: the default
    if (stall < 1) stall = 1;
    o.stall = static_cast<int>(stall);
    return o;
}

std::vector<std::string> serverArguments(const std::string & model, int port, const EngineOptions & o,
                                         int logicalCpus, int workerDevices) {
    std::vector<std::string> a = {"-m", model, "--host", "127.0.0.1", "--port", std::to_string(port),
                                  "-c", std::to_string(o.ctx), "-t", std::to_string(o.threads),
                                  "-tb", std::to_string(logicalCpus), "-np", "1", "--jinja", "-fa", o.flash,
                                  "--no-webui", "--metrics", "-ctk", o.kv, "-ctv", o.kv};
    if (!o.workers.empty()) {
        // The workers' devices exist only once --rpc has registered them, so it goes before any device
        // option; without a local GPU ("off") the layers go to the workers' devices alone.
        std::string list;
        for (const std::string & w : o.workers) list += (list.empty() ? "" : ",") + w;
        a.insert(a.end(), {"--rpc", list});
        if (o.gpu == "off") {
            std::string devices;
            for (int d = 0; d < std::max(workerDevices, 1); ++d)
                devices += (devices.empty() ? "RPC" : ",RPC") + std::to_string(d);
            a.insert(a.end(), {"-ngl", "999", "--device", devices});
        } else if (o.gpu == "max") {
            a.insert(a.end(), {"-ngl", "999"});
        }
    }
    else if (o.gpu == "off") a.insert(a.end(), {"-ngl", "0", "--device", "none"});
    else if (o.gpu == "max") a.insert(a.end(), {"-ngl", "999"});
    if (o.turbo) a.insert(a.end(), {"--spec-type", "ngram-mod"});
    if (o.mlock) a.push_back("--mlock");
    // The model-loading lines the info is read from (devices, offloaded layers, model buffers) are written
    // only from this log level on; replies add a few lines each.
    a.insert(a.end(), {"-lv", "4"});
    return a;
}

std::string engineLogFailure() { return failureMessage(readTail(engineLogPath(), failureTailBytes)); }

std::string engineLogUnexpectedEnd() { return unexpectedEndMessage(readTail(engineLogPath(), failureTailBytes)); }

std::string unexpectedEndMessage(const std::string & logTail) {
    std::string head = "the engine stopped unexpectedly";
    std::string tail = logTail;
    tail.erase(std::remove(tail.begin(), tail.end(), '\r'), tail.end());
    tail = trimBlanks(tail);
    size_t from = 0, end = tail.size();  // the kept lines start at `from`
    for (int lines = 0; lines < unexpectedEndLines; ++lines) {
        size_t nl = end == 0 ? std::string::npos : tail.rfind('\n', end - 1);
        if (nl == std::string::npos) {
            from = 0;
            break;
        }
        from = nl + 1;
        end = nl;
    }
    tail = trimBlanks(tail.substr(from));
    if (tail.empty()) return head;
    head += ": ";
    return head + lastBytes(tail, engineErrorBytes - head.size());
}

std::string failureMessage(const std::string & logTail) {
    std::string tail = trimBlanks(logTail);
    if (tail.empty()) return "engine exited";
    std::vector<std::string> lines;
    size_t from = 0;
    for (;;) {
        size_t nl = tail.find('\n', from);
        lines.push_back(tail.substr(from, nl == std::string::npos ? std::string::npos : nl - from));
        if (nl == std::string::npos) break;
        from = nl + 1;
    }
    if (lines.size() > 6) lines.erase(lines.begin(), lines.end() - 6);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string l = lower(*it);
        if (l.find("error") != std::string::npos || l.find("failed") != std::string::npos) return *it;
    }
    return lines.back();
}

Json serverInfo(const std::string & log, const Json & props, int requestedCtx, const std::string & modelPath) {
    Json info = Json::object();
    Json ctx = requestedCtx;
    if (props.contains("default_generation_settings") && props["default_generation_settings"].is_object()) {
        const Json & d = props["default_generation_settings"];
        if (d.contains("n_ctx") && d["n_ctx"].is_number()) ctx = d["n_ctx"];
    }
    info["ctx"] = ctx;
    bool hasTemplate = false;
    if (props.contains("chat_template")) {
        const Json & t = props["chat_template"];
        hasTemplate = !t.is_null() && (!t.is_string() || !t.get<std::string>().empty());
    }
    info["template"] = hasTemplate;
    info["name"] = bottleName(modelPath);

    info["offload"] = nullptr;
    info["device"] = nullptr;
    info["cpu"] = nullptr;
    // With the RPC backend in the engine, llama-server reports offloaded layers even when no device holds
    // any (a CPU-only load says "offloaded 0/N", or N/N for "-ngl 999"): the figure counts only when the
    // log names a device the model uses.
    std::vector<std::string> device = logPatterns().device.match(log);
    if (std::vector<std::string> m = logPatterns().offload.match(log); !device.empty() && !m.empty()) {
        try {
            info["offload"] = Json::array({std::stoll(m[1]), std::stoll(m[2])});
        } catch (const std::exception &) {
            // digits too long for a number: leave it unknown
        }
    }
    if (!device.empty()) info["device"] = device[2];
    if (std::vector<std::string> m = logPatterns().cpu.match(log); !m.empty()) info["cpu"] = m[1];
    info["devices"] = modelBuffers(log);
    return info;
}

Json modelBuffers(const std::string & log) {
    static const Pattern bufferLine(R"(^[^\n]*?\s(\S+) model buffer size\s*=\s*([0-9.]+) MiB)", true);
    static const Pattern workerName(R"(^RPC\d+\[(.+)\]$)");
    Json list = Json::array();
    for (const std::vector<std::string> & m : bufferLine.matchAll(log)) {
        Json entry = {{"name", m[1]}, {"bytes", static_cast<int64_t>(std::strtod(m[2].c_str(), nullptr) * 1048576.0)}};
        if (std::vector<std::string> w = workerName.match(m[1]); !w.empty()) entry["worker"] = w[1];
        list.push_back(std::move(entry));
    }
    return list;
}

bool ServerProcess::hasExited() {
    std::lock_guard<std::mutex> lock(mutex_);
    return exited_;
}

bool ServerProcess::waitExit(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return exited_; });
}

void ServerProcess::markExited() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        exited_ = true;
    }
    changed_.notify_all();
}

void ServerProcess::setVerdict(std::string text) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        verdict_ = std::move(text);
    }
    changed_.notify_all();
}

std::optional<std::string> ServerProcess::waitVerdict(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return verdict_.has_value(); });
    return verdict_;
}

void stopServer() {
    if (auto s = engineState.server; s && !s->hasExited()) {
        s->stopping = true;
        s->child->kill();
        if (!s->waitExit(stopGrace)) s->child->kill();
    }
    std::string error = engineState.error;
    engineState = EngineState{};
    engineState.error = error;
}

std::string engineLogPath() { return dataDir + "/engine.log"; }

std::string readTail(const std::string & path, size_t n) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return "";
    f.seekg(0, std::ios::end);
    std::streamoff size = f.tellg();
    if (size < 0) return "";
    std::streamoff from = size > static_cast<std::streamoff>(n) ? size - static_cast<std::streamoff>(n) : 0;
    f.seekg(from);
    std::string text(static_cast<size_t>(size - from), '\0');
    f.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(f.gcount()));
    return text;
}

void useEnginePortOnce(int port) { portForTests = port; }

int bindError(const std::string & ipv4, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    int error = inet_pton(AF_INET, ipv4.c_str(), &a.sin_addr) == 1 ? 0 : EINVAL;
    if (!error && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) error = errno;
    close(fd);
    return error;
}

int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    int port = 0;
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

std::string bearer(const std::string & apiKey) { return "Bearer " + apiKey; }

Reply loadMethod(const Json & args) {
    SafePath model = safeModel(argString(args, "path"));
    if (!model.error.empty()) return Reply::fail(model.error);
    if (access(programPath("llama-server").c_str(), X_OK) != 0) return Reply::fail(engineMissingMessage);
    EngineOptions opts = readEngineOptions(args, platform::physicalCores());
    WorkerList workers = readWorkers(args);
    if (!workers.error.empty()) return Reply::fail(workers.error);
    for (const WorkerAddress & w : workers.workers) opts.workers.push_back(w.text());

    std::error_code ec;
    std::filesystem::create_directories(dataDir, ec);
    std::vector<WorkerProbe> probes;
    if (!workers.workers.empty()) {
        std::string refused = admitWorkers(workers.workers, probes);
        if (!refused.empty()) {
            emit("cuvara-engine", Json{{"state", EngineStage::error}, {"error", refused}});
            return Reply::fail(refused);
        }
    }
    std::shared_ptr<ServerProcess> mine;
    {
        std::lock_guard<std::mutex> lock(engineLock);
        std::string error = startServerLocked(model.path, opts, probes, mine);
        if (!error.empty()) return Reply::fail(error);
    }
    emit("cuvara-engine", Json{{"state", EngineStage::loading}, {"model", slashes(model.path)}});
    return waitForServer(model.path, opts, mine);
}

void unloadEngineQuietly() {
    std::lock_guard<std::mutex> lock(engineLock);
    stopServer();
}

// ---- the contract other parts of the host use ----

std::string loadedModelPath() {
    std::lock_guard<std::mutex> lock(engineLock);
    return engineState.running() ? engineState.modelPath : "";
}

void unloadEngine() {
    unloadEngineQuietly();
    emit("cuvara-engine", Json{{"state", EngineStage::idle}});
}

}  // namespace cuvara
