// The status object and the device probe cache. The cache is replaced whole under its own small lock, so
// a reader never sees half a list; two probes may run at once and the later store wins.
#include "status.h"
#include "core/text.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "core/pattern.h"
#include "children.h"
#include "launcher.h"
#include "core/paths.h"
#include "platform.h"

namespace cuvara {

namespace {

constexpr auto probeLimit = std::chrono::seconds(30);
constexpr auto probeMaxAge = std::chrono::seconds(300);
constexpr auto listGrace = std::chrono::milliseconds(300);
const char * const deviceListHeading = "Available devices:";
constexpr int64_t mib = 1048576;

const Pattern & deviceLine() {
    static const Pattern p(R"(^\s*(Vulkan\d+|CUDA\d+|ROCm\d+):\s*(.+?)\s*\((\d+) MiB,\s*(\d+) MiB free\))", true);
    return p;
}

// Whether "--list-devices" output holds the whole list: its heading and at least one whole line after it
// (the list is printed in one go; "(none)" when there is no device).
bool deviceListComplete(const std::string & out) {
    size_t head = out.find(deviceListHeading);
    if (head == std::string::npos) return false;
    size_t next = out.find('\n', head);
    return next != std::string::npos && out.find('\n', next + 1) != std::string::npos;
}

// What "llama-server --list-devices" prints, standard output and error together. A run that fails or is
// killed is no error: whatever it printed is used.
std::string listDevicesOutput() {
    Collected c = collectUntil(command(Context::withTimeout(probeLimit), programPath("llama-server"), {"--list-devices"}),
                               deviceListComplete, listGrace);
    return c.out + "\n" + c.err;
}

std::mutex deviceLock;
using DeviceList = std::vector<ComputeDevice>;
std::shared_ptr<const DeviceList> deviceList;  // null until the first probe
std::optional<std::chrono::steady_clock::time_point> probedAt;

int64_t mibBytes(const std::string & digits) {
    try {
        return std::stoll(digits) * mib;
    } catch (const std::exception &) {
        return 0;
    }
}

std::shared_ptr<const DeviceList> devices(bool force) {
    {
        std::lock_guard<std::mutex> lock(deviceLock);
        if (!force && probedAt && std::chrono::steady_clock::now() - *probedAt <= probeMaxAge) return deviceList;
    }
    auto list = std::make_shared<const DeviceList>(parseDevices(listDevicesOutput()));
    std::lock_guard<std::mutex> lock(deviceLock);
    deviceList = list;
    probedAt = std::chrono::steady_clock::now();
    return list;
}

// The status rows of the workers: the running load's own (busy, as its load found them) and the asked
// ones, probed now. Called without engineLock.
Json workerRows(const std::vector<WorkerAddress> & asked) {
    std::vector<WorkerProbe> busy;
    {
        std::lock_guard<std::mutex> lock(engineLock);
        if (engineState.running()) busy = engineState.workers;
    }
    auto isBusy = [&](const WorkerAddress & address) {
        return std::any_of(busy.begin(), busy.end(), [&](const WorkerProbe & p) { return p.address == address; });
    };
    std::vector<WorkerAddress> toProbe;
    for (const WorkerAddress & a : asked)
        if (!isBusy(a)) toProbe.push_back(a);
    std::vector<WorkerProbe> probed = probeWorkers(toProbe);

    Json rows = Json::array();
    for (const WorkerProbe & p : busy) rows.push_back(p.toJson(WorkerState::busy));
    for (const WorkerProbe & p : probed) rows.push_back(p.toJson(p.state()));
    return rows;
}

}  // namespace

std::vector<ComputeDevice> computeDevices(bool probe) { return *devices(probe); }

void to_json(Json & j, const ComputeDevice & d) {
    j = Json{{"id", d.id}, {"name", d.name}, {"mem", d.mem}, {"free", d.free}};
}

std::vector<ComputeDevice> parseDevices(const std::string & output) {
    std::vector<ComputeDevice> list;
    for (const std::vector<std::string> & m : deviceLine().matchAll(output))
        list.push_back(ComputeDevice{m[1], m[2], mibBytes(m[3]), mibBytes(m[4])});
    return list;
}

Json engineStatus(bool probeDevices, const std::vector<WorkerAddress> & workers) {
    std::shared_ptr<const DeviceList> found = devices(probeDevices);
    Json workerList = workerRows(workers);
    platform::Memory memory = platform::memory();
    bool installed = platform::canRun(programPath("llama-server"));

    std::lock_guard<std::mutex> lock(engineLock);
    bool running = engineState.running();
    Json status = Json::object();
    status["engine"] = installed;
    status["bin"] = slashes(engineDir);
    status["state"] = running || engineState.state == EngineStage::error ? engineState.state : EngineStage::idle;
    status["error"] = engineState.error;
    status["model"] = running ? slashes(engineState.modelPath) : "";
    status["opts"] = running && engineState.opts ? engineState.opts->toJson() : Json::object();
    status["info"] = running && engineState.info ? engineState.info->toJson() : Json(nullptr);
    status["cpus"] = platform::logicalCores();
    status["cores"] = platform::physicalCores();
    status["ram"] = Json{{"total", memory.total}, {"free", memory.available}};
    status["devices"] = found ? Json(*found) : Json::array();
    status["cellar"] = slashes(cellarDir);
    status["os"] = platform::systemName;
    status["workers"] = std::move(workerList);
    // The members above tell the first glass (the open bottle); the second glass, poured beside it for
    // comparing, is told the same way in "second".
    status["glass"] = firstGlass;
    const EngineState & second = secondState;
    bool secondRunning = second.running();
    status["second"] = Json{
        {"glass", secondGlass},
        {"state", secondRunning || second.state == EngineStage::error ? second.state : EngineStage::idle},
        {"error", second.error},
        {"model", secondRunning ? slashes(second.modelPath) : ""},
        {"opts", secondRunning && second.opts ? second.opts->toJson() : Json::object()},
        {"info", secondRunning && second.info ? second.info->toJson() : Json(nullptr)},
    };
    return status;
}

}  // namespace cuvara
