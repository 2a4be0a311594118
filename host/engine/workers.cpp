// Worker addresses and the worker probe. The probe speaks the engine's RPC wire: a command byte, a 64-bit
// little-endian length and the payload; every answer is a 64-bit length and the payload. It reads no more
// than the fixed sizes it expects and gives up at its deadline, so a silent or foreign peer costs at most
// the limit and never a crash.
#include "workers.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "core/text.h"
#include "core/threads.h"
#include "platform.h"

namespace cuvara {

namespace {

using Clock = std::chrono::steady_clock;

// Command numbers and message sizes of the engine's RPC protocol (major version 6).
constexpr uint8_t cmdGetDeviceMemory = 11;
constexpr uint8_t cmdHello = 14;
constexpr uint8_t cmdDeviceCount = 15;
constexpr size_t capsBytes = 24;           // transport capabilities: all zero asks for plain TCP
constexpr size_t helloReplyBytes = 4 + capsBytes;
constexpr int maxProbedDevices = 64;

class Wire {
public:
    Wire(platform::Socket s, Clock::time_point deadline) : s_(s), deadline_(deadline) {}

    // One command and its answer of exactly `replySize` bytes.
    bool call(uint8_t cmd, const std::string & payload, void * reply, size_t replySize) {
        std::string msg(1, static_cast<char>(cmd));
        msg += le64(payload.size());
        msg += payload;
        uint8_t sizeBytes[8];
        if (!platform::sendAll(s_, msg.data(), msg.size(), deadline_) || !platform::receiveAll(s_, sizeBytes, 8, deadline_))
            return false;
        if (readLe(sizeBytes, 8) != replySize) return false;
        return platform::receiveAll(s_, reply, replySize, deadline_);
    }

    static std::string le64(uint64_t v) { return leBytes(v, 8); }
    static std::string le32(uint32_t v) { return leBytes(v, 4); }
    static uint64_t readLe(const uint8_t * p, int n) {
        uint64_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
        return v;
    }

private:
    static std::string leBytes(uint64_t v, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
        return s;
    }
    platform::Socket s_;
    Clock::time_point deadline_;
};

bool hostChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

}  // namespace

std::optional<WorkerAddress> parseWorkerAddress(const std::string & given) {
    std::string text = trimBlanks(given);
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() || colon > 253) return std::nullopt;
    WorkerAddress a;
    a.host = text.substr(0, colon);
    for (char c : a.host)
        if (!hostChar(c)) return std::nullopt;
    std::string digits = text.substr(colon + 1);
    if (digits.size() > 5) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    a.port = std::stoi(digits);
    if (a.port < 1 || a.port > 65535) return std::nullopt;
    return a;
}

WorkerList readWorkers(const Json & args) {
    WorkerList list;
    if (!args.is_object()) return list;
    auto it = args.find("workers");
    if (it == args.end() || !it->is_array()) return list;
    std::set<std::string> seen;
    for (const Json & entry : *it) {
        std::string text = entry.is_string() ? entry.get<std::string>() : entry.dump();
        auto a = parseWorkerAddress(text);
        if (!a) {
            list.error = "worker address \"" + lastBytes(text, 80) + "\" is not host:port";
            list.workers.clear();
            return list;
        }
        if (!seen.insert(a->text()).second) continue;
        list.workers.push_back(*a);
        if (list.workers.size() > maxWorkers) {
            list.error = "at most " + std::to_string(maxWorkers) + " workers can share a model";
            list.workers.clear();
            return list;
        }
    }
    return list;
}

WorkerState WorkerProbe::state() const {
    return error.empty() ? WorkerState::ready : answered ? WorkerState::incompatible : WorkerState::silent;
}

Json WorkerProbe::toJson(WorkerState state) const {
    return Json{{"address", address.text()}, {"state", state}, {"version", version}, {"devices", devices},
                {"mem", mem}, {"free", free}, {"error", error}};
}

WorkerProbe probeWorker(const WorkerAddress & address, std::chrono::milliseconds limit) {
    WorkerProbe p;
    p.address = address;
    p.error = workerSilentMessage(address.text());
    auto deadline = Clock::now() + limit;
    // the engine's RPC client speaks IPv4 only, and so does the probe
    platform::Socket sock = platform::connectBefore(address.host, address.port, deadline);
    if (sock == platform::noSocket) return p;
    Wire w(sock, deadline);
    uint8_t hello[helloReplyBytes];
    if (!w.call(cmdHello, std::string(capsBytes, '\0'), hello, sizeof hello)) {
        platform::closeSocket(sock);
        return p;
    }
    p.answered = true;
    p.version = std::to_string(hello[0]) + "." + std::to_string(hello[1]) + "." + std::to_string(hello[2]);
    p.compatible = hello[0] == workerProtocolMajor && hello[1] <= workerProtocolMinor;
    if (!p.compatible) {
        p.error = workerVersionMessage(address.text(), p.version);
        platform::closeSocket(sock);
        return p;
    }
    p.error.clear();
    // Memory is a report, not a condition: a worker that answers the hello but not these still counts.
    uint8_t count[4];
    if (w.call(cmdDeviceCount, "", count, sizeof count)) {
        p.devices = static_cast<int>(Wire::readLe(count, 4));
        for (int d = 0; d < std::min(p.devices, maxProbedDevices); ++d) {
            uint8_t mem[16];
            if (!w.call(cmdGetDeviceMemory, Wire::le32(static_cast<uint32_t>(d)), mem, sizeof mem)) break;
            p.free += static_cast<int64_t>(Wire::readLe(mem, 8));
            p.mem += static_cast<int64_t>(Wire::readLe(mem + 8, 8));
        }
    }
    platform::closeSocket(sock);
    return p;
}

std::vector<WorkerProbe> probeWorkers(const std::vector<WorkerAddress> & workers) {
    // A name lookup can outlast the limit; a probe still running at the deadline counts as silent and its
    // thread finishes on its own, writing into state it shares.
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::optional<WorkerProbe>> results;
        size_t finished = 0;
    };
    auto shared = std::make_shared<Shared>();
    shared->results.resize(workers.size());
    for (size_t i = 0; i < workers.size(); ++i) {
        // a probe that throws leaves its result empty (silent), but still counts as finished
        auto finish = [shared, i](std::optional<WorkerProbe> p) {
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->results[i] = std::move(p);
            ++shared->finished;
            shared->changed.notify_all();
        };
        spawnGuarded("worker-probe", [finish, a = workers[i]] { finish(probeWorker(a)); },
                     [finish](const std::string &) { finish(std::nullopt); });
    }
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->changed.wait_for(lock, workerProbeLimit + std::chrono::milliseconds(500),
                             [&] { return shared->finished == workers.size(); });
    std::vector<WorkerProbe> out;
    for (size_t i = 0; i < workers.size(); ++i) {
        if (shared->results[i]) {
            out.push_back(*shared->results[i]);
        } else {
            WorkerProbe silent;
            silent.address = workers[i];
            silent.error = workerSilentMessage(workers[i].text());
            out.push_back(silent);
        }
    }
    return out;
}

std::string workerSilentMessage(const std::string & address) { return "worker " + address + " did not answer"; }

std::string workerVersionMessage(const std::string & address, const std::string & version) {
    return "worker " + address + " runs an incompatible engine version " + version;
}

std::string workerLostMessage(const std::string & address) {
    return "worker " + address + " stopped answering \xe2\x80\x94 pour the bottle again without it";
}

}  // namespace cuvara
