// llama-bench runs and their history. benchLock serialises the read-modify-write of bench.json, and the file
// is replaced by a rename, so an interrupted write never leaves a half-written history behind.
#include "bench.h"
#include "core/text.h"

#include <chrono>
#include <cmath>
#include <mutex>

#include "cellar/paths.h"
#include "core/files.h"
#include "children.h"
#include "launcher.h"
#include "core/paths.h"
#include "platform.h"

namespace cuvara {

namespace {

constexpr auto benchLimit = std::chrono::seconds(900);

std::mutex benchLock;

std::string historyPath() { return dataDir + "/bench.json"; }

double numberOr0(const Json & entry, const char * key) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_number() ? it->get<double>() : 0.0;
}

double oneDecimal(double v) { return std::trunc(v * 10 + 0.5) / 10; }

std::string lastLine(const std::string & text) {
    std::string t = trimBlanks(text);
    size_t nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

}  // namespace

std::optional<Json> parseBenchOutput(const std::string & out) {
    size_t open = out.find('[');
    if (open == std::string::npos) return std::nullopt;
    Json list = Json::parse(out.substr(open), nullptr, false);
    if (list.is_discarded() || !list.is_array()) return std::nullopt;
    for (const Json & e : list)
        if (!e.is_object()) return std::nullopt;
    return list;
}

Json benchResult(const Json & entries, const std::string & model, int threads, GpuMode gpu, int64_t at) {
    Json r = Json::object();
    r["model"] = model;
    r["threads"] = threads;
    r["gpu"] = gpu;
    if (!entries.empty()) {
        const Json & first = entries.front();
        auto get = [&](const char * key) { return first.contains(key) ? first[key] : Json(nullptr); };
        r["cpu"] = get("cpu_info");
        r["gpu_info"] = get("gpu_info");
        r["backend"] = get("backends");
    }
    std::optional<double> pp, tg;
    for (const Json & e : entries) {  // the later match counts
        double ts = numberOr0(e, "avg_ts");
        if (numberOr0(e, "n_prompt") > 0) pp = oneDecimal(ts);
        else if (numberOr0(e, "n_gen") > 0) tg = oneDecimal(ts);
    }
    if (pp) r["pp"] = *pp;
    if (tg) r["tg"] = *tg;
    r["at"] = at;
    return r;
}

std::vector<std::string> benchArguments(const std::string & model, int threads, GpuMode gpu) {
    std::vector<std::string> a = {"-m", model, "-p", "256", "-n", "64", "-r", "2", "-o", "json",
                                  "-t", std::to_string(threads), "-ngl", rowOf(gpu).benchLayers};
    // "-ngl 0" alone still hands the prompt's large batches to a GPU: "off" names no device at all
    if (!rowOf(gpu).localDevices) a.insert(a.end(), {"-dev", "none"});
    return a;
}

Json benchHistory() {
    std::lock_guard<std::mutex> lock(benchLock);
    return readJsonList(historyPath());
}

bool recordBench(const Json & result) {
    std::lock_guard<std::mutex> lock(benchLock);
    return prependToJsonList(historyPath(), result, benchHistoryKept);
}

Reply benchMethod(const Json & args) {
    std::string path = argString(args, "path");
    if (path.empty()) {
        std::lock_guard<std::mutex> lock(engineLock);
        path = engineState.modelPath;
    }
    SafePath model = safeModel(path);
    if (!model.error.empty()) return Reply::fail(model.error);

    double t = num(args, "threads", 0);
    int threads = std::isnan(t) || t < 1 ? 0 : t >= 1e9 ? 1000000000 : static_cast<int>(t);
    if (threads < 1) threads = platform::physicalCores();
    GpuMode gpu = readGpuMode(args);

    // the JSON list is printed whole at the end: the program is then done, whether or not it ends by itself
    auto listed = [](const std::string & out) { return parseBenchOutput(out).has_value(); };
    Collected c = collectUntil(command(Context::withTimeout(benchLimit), programPath("llama-bench"),
                                       benchArguments(platform::narrowArgumentPath(model.path), threads, gpu)),
                               listed, std::chrono::milliseconds(500));
    if (c.exit.killedBy == CancelReason::timedOut) return Reply::fail("benchmark timed out");
    std::optional<Json> entries = parseBenchOutput(c.out);
    if (!entries) {
        return Reply::fail(keptError("benchmark failed: " + lastLine(c.err)));
    }
    int64_t at = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    Json result = benchResult(*entries, bottleName(model.path), threads, gpu, at);
    recordBench(result);  // a failed write loses only this entry; the result still goes back
    return Reply::ok(result);
}

}  // namespace cuvara
