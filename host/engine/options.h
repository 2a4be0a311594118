// The engine options of one load as typed values, read once where the "cuvara.load" (or "cuvara.bench")
// arguments come in. Each keyword family (GPU mode, flash attention, KV cache type) is one table of rows
// that reading, the server's and the bench's argument lists, and every reply or event read; the options
// become JSON again only in those replies and events, spelled as the page sent them.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc.h"
#include "workers.h"

namespace cuvara {

// llama-server's and llama-bench's -ngl for "every layer", whatever the depth.
inline constexpr const char * allLayers = "999";

// Where the model's layers go on this machine.
enum class GpuMode { auto_, off, max, count };
struct GpuModeRow {
    GpuMode mode;
    const char * keyword;
    const char * layers;       // llama-server's -ngl; nullptr leaves the choice to the engine
    bool localDevices;         // false: no layer on this machine's GPUs (with workers: on theirs alone)
    const char * benchLayers;  // llama-bench's -ngl
};
inline constexpr std::array<GpuModeRow, static_cast<size_t>(GpuMode::count)> gpuModes = {{
    {GpuMode::auto_, "auto", nullptr, true, "99"},
    {GpuMode::off, "off", "0", false, "0"},
    {GpuMode::max, "max", allLayers, true, "99"},
}};

// Flash attention; llama-server's -fa takes the keyword itself.
enum class FlashMode { auto_, on, off, count };
struct FlashModeRow {
    FlashMode mode;
    const char * keyword;
};
inline constexpr std::array<FlashModeRow, static_cast<size_t>(FlashMode::count)> flashModes = {{
    {FlashMode::auto_, "auto"},
    {FlashMode::on, "on"},
    {FlashMode::off, "off"},
}};

// The cache type of both keys and values; llama-server's -ctk and -ctv take the keyword itself.
enum class KvType { f16, q8_0, q4_0, count };
struct KvTypeRow {
    KvType type;
    const char * keyword;
};
inline constexpr std::array<KvTypeRow, static_cast<size_t>(KvType::count)> kvTypes = {{
    {KvType::f16, "f16"},
    {KvType::q8_0, "q8_0"},
    {KvType::q4_0, "q4_0"},
}};

// A quantized value cache is kept only by flash attention: llama.cpp refuses it with flash attention off.
inline constexpr bool cacheNeedsFlash(KvType t) { return t != KvType::f16; }

const GpuModeRow & rowOf(GpuMode m);
const FlashModeRow & rowOf(FlashMode m);
const KvTypeRow & rowOf(KvType t);

// The value a keyword names; none for anything else (no case folding).
std::optional<GpuMode> gpuModeNamed(std::string_view keyword);
std::optional<FlashMode> flashModeNamed(std::string_view keyword);
std::optional<KvType> kvTypeNamed(std::string_view keyword);

void to_json(Json & j, GpuMode m);
void to_json(Json & j, FlashMode m);
void to_json(Json & j, KvType t);

// The effective options of one load, after the clamps. The member initialisers are the engine's defaults.
struct EngineOptions {
    int ctx = 8192;           // tokens, minCtx .. maxCtx
    int threads = 0;          // 1 .. maxThreads once resolved (0 asks for the physical core count)
    GpuMode gpu = GpuMode::auto_;
    bool turbo = true;        // speculative decoding by n-gram lookup
    FlashMode flash = FlashMode::auto_;
    KvType kv = KvType::f16;
    bool mlock = false;
    std::vector<WorkerAddress> workers;  // the machines that take a share of the layers
    int stall = 60;           // seconds a reply may go without a token before a spread server is stopped

    static constexpr int minCtx = 512, maxCtx = 262144;
    static constexpr int maxThreads = 256;
    static constexpr int maxStall = 3600;

    Json toJson() const;
};

// Reads the "cuvara.load" arguments; a thread count of 0 becomes `physicalCores`; a keyword that is not one
// of its table's falls back to the default. Workers are read (and refused) by readWorkers, not here.
EngineOptions readEngineOptions(const Json & args, int physicalCores);
// The GPU mode argument of a load or a benchmark: its default for anything that is not a keyword.
GpuMode readGpuMode(const Json & args);

}  // namespace cuvara
