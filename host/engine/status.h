// "cuvara.status": the engine state as the page sees it, the machine's processors and memory, and the
// compute devices llama-server reports (probed at most every 300 s, never while engineLock is held).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rpc.h"
#include "workers.h"

namespace cuvara {

// One compute device llama-server reports; spelled {"id", "name", "mem", "free"} in the status.
struct ComputeDevice {
    std::string id;    // "Vulkan0", "CUDA1", ...
    std::string name;
    int64_t mem = 0, free = 0;  // bytes
};
void to_json(Json & j, const ComputeDevice & d);

// The devices llama-server reports: the last probe's list, or a new probe's when `probe` is set (or none
// has run, or the last is older than 300 s).
std::vector<ComputeDevice> computeDevices(bool probe);

// The device records found in the output of "llama-server --list-devices".
std::vector<ComputeDevice> parseDevices(const std::string & output);

// `workers` are probed (unless the running server uses them: a worker serves one client at a time) and
// listed with the running load's own workers.
Json engineStatus(bool probeDevices, const std::vector<WorkerAddress> & workers = {});

}  // namespace cuvara
