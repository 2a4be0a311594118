// Reading the engine options and spelling them back. The keyword tables are the only place a keyword is
// written; their rows are in the order of their enum.
#include "options.h"

namespace cuvara {

namespace {

// The row index becomes the enum value, so this relies on each table's rows standing in enum
// order. The match is exact and case-sensitive; an unknown keyword gives nullopt and leaves the
// fallback to the caller.
template <typename Enum, typename Table>
std::optional<Enum> valueNamed(const Table & table, std::string_view keyword) {
    for (size_t i = 0; i < table.size(); ++i)
        if (keyword == table[i].keyword) return static_cast<Enum>(i);
    return std::nullopt;
}

// rowOf indexes by enum value and valueNamed casts an index back, so a row out of place would
// break both directions; these stop the build when the checked row has moved.
static_assert(gpuModes[static_cast<size_t>(GpuMode::max)].mode == GpuMode::max);
static_assert(flashModes[static_cast<size_t>(FlashMode::off)].mode == FlashMode::off);
static_assert(kvTypes[static_cast<size_t>(KvType::q4_0)].type == KvType::q4_0);

// A number argument clamped to [low, high]: `fallback` when it is missing, `ifNaN` when it reads as NaN.
int clamped(const Json & args, const char * key, int fallback, int low, int high, int ifNaN) {
    double v = num(args, key, fallback);
    // The negated test also catches NaN, which fails every comparison: infinity or high itself
    // becomes high, NaN becomes ifNaN.
    if (!(v < high)) v = v >= high ? high : ifNaN;
    if (v < low) v = low;
    // The cast comes after clamping because converting a double outside int's range is undefined.
    // It drops the fraction.
    return static_cast<int>(v);
}

}  // namespace

const GpuModeRow & rowOf(GpuMode m) { return gpuModes[static_cast<size_t>(m)]; }
const FlashModeRow & rowOf(FlashMode m) { return flashModes[static_cast<size_t>(m)]; }
const KvTypeRow & rowOf(KvType t) { return kvTypes[static_cast<size_t>(t)]; }

std::optional<GpuMode> gpuModeNamed(std::string_view k) { return valueNamed<GpuMode>(gpuModes, k); }
std::optional<FlashMode> flashModeNamed(std::string_view k) { return valueNamed<FlashMode>(flashModes, k); }
std::optional<KvType> kvTypeNamed(std::string_view k) { return valueNamed<KvType>(kvTypes, k); }

void to_json(Json & j, GpuMode m) { j = rowOf(m).keyword; }
void to_json(Json & j, FlashMode m) { j = rowOf(m).keyword; }
void to_json(Json & j, KvType t) { j = rowOf(t).keyword; }

Json EngineOptions::toJson() const {
    Json list = Json::array();
    for (const WorkerAddress & w : workers) list.push_back(w.text());
    return Json{{"ctx", ctx}, {"threads", threads}, {"gpu", gpu}, {"turbo", turbo},
                {"flash", flash}, {"kv", kv}, {"mlock", mlock}, {"workers", std::move(list)}, {"stall", stall}};
}

GpuMode readGpuMode(const Json & args) {
    return gpuModeNamed(argString(args, "gpu")).value_or(EngineOptions{}.gpu);
}

// Leaves the workers unset; loadMethod fills them from readWorkers.
EngineOptions readEngineOptions(const Json & args, int physicalCores) {
    const EngineOptions defaults;
    EngineOptions o;
    o.ctx = clamped(args, "ctx", defaults.ctx, EngineOptions::minCtx, EngineOptions::maxCtx, EngineOptions::maxCtx);
    // Missing, negative, NaN and fractional values below 1 all end as 0, which the next line turns
    // into the physical core count: -3 clamps to 0, 0.9 truncates to 0.
    o.threads = clamped(args, "threads", 0, 0, EngineOptions::maxThreads, 0);
    if (o.threads == 0) o.threads = physicalCores;
    o.gpu = readGpuMode(args);
    o.turbo = argBool(args, "turbo", defaults.turbo);
    // Flash off beside a cache type that needs it passes here; loadMethod refuses the pair.
    o.flash = flashModeNamed(argString(args, "flash")).value_or(defaults.flash);
    o.kv = kvTypeNamed(argString(args, "kv")).value_or(defaults.kv);
    o.mlock = argBool(args, "mlock", defaults.mlock);
    o.stall = clamped(args, "stall", defaults.stall, 1, EngineOptions::maxStall, defaults.stall);
    return o;
}

}  // namespace cuvara
