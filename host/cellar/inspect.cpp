// Inspection through the fuse tool, the inspection cache, and bottle records.
#include "inspect.h"
#include "core/text.h"

#include <chrono>
#include <map>
#include <mutex>

#include "children.h"
#include "cellar/paths.h"
#include "core/pattern.h"
#include "core/paths.h"
#include "platform.h"

namespace cuvara {

namespace {

constexpr auto inspectLimit = std::chrono::seconds(60);

std::mutex inspectLock;
std::map<std::string, std::shared_ptr<const Json>> inspectCache;  // guarded by inspectLock; never shrinks

std::shared_ptr<const Json> failedReport(const std::string & error) {
    return std::make_shared<const Json>(Json{{"ok", false}, {"error", error}});
}

std::shared_ptr<const Json> runInspection(const std::string & path) {
    Collected c = collect(command(Context::withTimeout(inspectLimit), programPath("cuvara-fuse"), {"--inspect", path}));
    if (!c.startError.empty()) return failedReport(c.startError);
    if (!c.exit.ok()) return failedReport(c.exit.describe());
    try {
        // The tool cuts long metadata strings at a byte count, which can split a character: such bytes
        // become U+FFFD rather than failing the whole report.
        Json report = Json::parse(repairUtf8(c.out, "\xEF\xBF\xBD"));
        if (!report.is_object()) return failedReport("the inspection report is not a JSON object");
        return std::make_shared<const Json>(std::move(report));
    } catch (const std::exception & e) {
        return failedReport(e.what());
    }
}

}  // namespace

std::shared_ptr<const Json> inspectFile(const std::string & path) {
    platform::PathFacts st = platform::pathFacts(path);
    if (!st.exists) return failedReport(sysError("stat", path, st.error));
    // one entry however the path is written: the listing joins names with "/", an expanded "~" path may
    // not, and Windows takes either separator and either letter case for the same file
    std::string key = platform::pathKey(path) + "|" + std::to_string(st.mtimeNanos) + "|" + std::to_string(st.size);
    {
        std::lock_guard<std::mutex> lock(inspectLock);
        auto it = inspectCache.find(key);
        if (it != inspectCache.end()) return it->second;
    }
    std::shared_ptr<const Json> report = runInspection(path);
    std::lock_guard<std::mutex> lock(inspectLock);
    inspectCache[key] = report;
    return report;
}

std::optional<Json> bottle(const std::string & path) {
    platform::PathFacts st = platform::pathFacts(path);
    if (!st.exists) return std::nullopt;
    Json b = Json::object();
    b["path"] = platform::pagePath(path);
    b["name"] = bottleName(path);
    b["size"] = static_cast<long long>(st.size);
    b["mtime"] = static_cast<long long>(st.mtimeNanos / 1000000000LL);
    b["inCellar"] = inCellar(path);

    std::shared_ptr<const Json> report = inspectFile(path);
    static const std::pair<const char *, const char *> copied[] = {
        {"arch", "arch"},         {"n_layer", "n_layer"},
        {"n_embd", "n_embd"},     {"n_ctx_train", "n_ctx_train"},
        {"size_label", "size_label"}, {"tokenizer", "tokenizer"},
        {"has_template", "has_template"}, {"cuvara_recipe", "cuvara_recipe"},
        {"params", "n_params"},   {"title", "name"},
    };
    static_assert(sizeof copied / sizeof copied[0] == 10);
    for (const auto & [mine, theirs] : copied) {
        auto it = report->find(theirs);
        b[mine] = it == report->end() ? Json(nullptr) : *it;
    }
    auto kv = report->find("kv");
    if (kv != report->end() && kv->is_array())
        for (const Json & entry : *kv)
            if (entry.is_array() && entry.size() == 2 && entry[0] == "general.file_type") b["ftype"] = entry[1];
    return b;
}

}  // namespace cuvara
