// Engine workers on other machines: the "host:port" addresses a load names, and the probe that asks one
// worker, over the engine's own RPC wire, which protocol version it speaks and how much memory it offers.
// A worker serves one client at a time, so nothing here may probe a worker the running server is using.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rpc.h"

namespace cuvara {

// The engine protocol this host's llama-server speaks: a worker must have the same major version and a
// minor version not above ours.
constexpr int workerProtocolMajor = 6;
constexpr int workerProtocolMinor = 0;
constexpr auto workerProbeLimit = std::chrono::seconds(2);
constexpr size_t maxWorkers = 16;

struct WorkerAddress {
    std::string host;  // a name or an IPv4 address; never holds ',' or ':'
    int port = 0;
    std::string text() const { return host + ":" + std::to_string(port); }
    bool operator==(const WorkerAddress & o) const { return host == o.host && port == o.port; }
};

// "host:port" with a host of letters, digits, '.', '-' and '_' and a port 1..65535; none otherwise.
std::optional<WorkerAddress> parseWorkerAddress(const std::string & text);

// The "workers" argument of a load: a list of address texts, trimmed, in order, duplicates dropped.
// `error` names the first entry that is not an address (then the list is not to be used).
struct WorkerList {
    std::vector<WorkerAddress> workers;
    std::string error;
};
WorkerList readWorkers(const Json & args);

// How a worker stands in the status list; spelled "busy", "ready", "incompatible" and "silent" there only.
enum class WorkerState { busy, ready, incompatible, silent };
NLOHMANN_JSON_SERIALIZE_ENUM(WorkerState, {
    {WorkerState::busy, "busy"},
    {WorkerState::ready, "ready"},
    {WorkerState::incompatible, "incompatible"},
    {WorkerState::silent, "silent"},
})

// What one probe learned.
struct WorkerProbe {
    WorkerAddress address;
    bool answered = false;    // the hello exchange completed
    bool compatible = false;  // and its protocol version is one our engine speaks
    std::string version;      // "major.minor.patch" when it answered
    int devices = 0;          // compute devices it offers
    int64_t mem = 0, free = 0;  // bytes over all its devices (0 when unknown)
    std::string error;        // the sentence for the user when it is not usable; "" when it is

    // What the probe found: ready, incompatible (it answered in another version) or silent.
    WorkerState state() const;
    Json toJson(WorkerState state) const;
};

// Connects, says hello, and on a compatible answer asks for the device count and each device's memory,
// all within `limit`. Never throws.
WorkerProbe probeWorker(const WorkerAddress & address,
                        std::chrono::milliseconds limit = std::chrono::duration_cast<std::chrono::milliseconds>(workerProbeLimit));
// Probes every worker at the same time; results in the same order.
std::vector<WorkerProbe> probeWorkers(const std::vector<WorkerAddress> & workers);

// The sentences a refused load or a lost worker is reported with.
std::string workerSilentMessage(const std::string & address);
std::string workerVersionMessage(const std::string & address, const std::string & version);
std::string workerLostMessage(const std::string & address);

}  // namespace cuvara
