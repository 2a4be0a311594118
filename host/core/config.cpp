// The merged saving of the page's settings; see config.h.
#include "config.h"

#include <optional>
#include <stdexcept>

#include "events.h"
#include "store.h"

namespace cuvara {

namespace {

const char * const cfgMember = "cuvara:cfg";
const char * const cfgTimesMember = "cuvara:cfgAt";
constexpr size_t keyDepthMax = 8;

}  // namespace

// Checks the whole list before anything is merged: one malformed entry throws and discards the
// batch, while null counts as no changes.
std::vector<CfgChange> readCfgChanges(const Json & changes) {
    std::vector<CfgChange> out;
    if (changes.is_null()) return out;
    if (!changes.is_array()) throw std::invalid_argument("the changed settings must be a list");
    for (const Json & c : changes) {
        const char * bad = "a changed setting needs its key, value and time";
        if (!c.is_object() || !c.contains("key") || !c["key"].is_array() || c["key"].empty() ||
            c["key"].size() > keyDepthMax || !c.contains("at") || !c["at"].is_number())
            throw std::invalid_argument(bad);
        CfgChange change;
        for (const Json & k : c["key"]) {
            if (!k.is_string() || k.get<std::string>().empty()) throw std::invalid_argument(bad);
            change.key.push_back(k.get<std::string>());
        }
        // A missing value is stored as null; it does not remove the key.
        change.value = c.contains("value") ? c["value"] : Json(nullptr);
        change.at = c["at"].get<double>();
        out.push_back(std::move(change));
    }
    return out;
}

// Merges per key path, the later time winning, so pages that changed different settings keep each
// other's values. The inputs stay untouched, which lets the end compare against them.
MergedCfg mergeCfgChanges(const Json & stored, const Json & times, const std::vector<CfgChange> & changes) {
    MergedCfg out;
    out.cfg = stored.is_object() ? stored : Json::object();
    out.times = times.is_object() ? times : Json::object();
    bool applied = false;
    for (const CfgChange & c : changes) {
        // The whole key list serves as one flat member name in the times, so ["a","b"] and ["a.b"]
        // stay distinct.
        std::string path = compact(Json(c.key));
        auto was = out.times.find(path);
        // With a stored time of 200, a change at 150 is skipped, but one at exactly 200 is
        // applied. A stored time that is not a number blocks nothing.
        if (was != out.times.end() && was->is_number() && was->get<double>() > c.at) continue;
        Json * node = &out.cfg;
        for (size_t i = 0; i + 1 < c.key.size(); ++i) {
            Json & next = (*node)[c.key[i]];
            // A plain value in the middle of the path is replaced by an object, since a member
            // cannot be set inside it.
            if (!next.is_object()) next = Json::object();
            node = &next;
        }
        (*node)[c.key.back()] = c.value;
        out.times[path] = c.at;
        applied = true;
    }
    // Sending the same value and time again yields no change. Without `applied`, turning a null
    // `stored` into {} would already count as one.
    out.changed = applied && (out.cfg != stored || out.times != times);
    return out;
}

void registerCfgMethods(MethodTable & table) {
    table.add("cuvara.saveCfg", [](const Json & a) {
        std::vector<CfgChange> changes = readCfgChanges(a.is_object() && a.contains("changes") ? a["changes"] : Json(nullptr));
        std::string page = argString(a, "page");
        MergedCfg merged;
        // Reading and merging happen inside the update callback, on the members it is handed;
        // `merged` lives outside because the event and the reply need it afterwards.
        std::optional<std::string> err = storeUpdate([&](StoreMembers & members) {
            Json & stored = members[cfgMember];
            merged = mergeCfgChanges(stored, members[cfgTimesMember], changes);
            if (!merged.changed) return false;
            stored = merged.cfg;
            members[cfgTimesMember] = merged.times;
            return true;
        });
        if (err) return Reply::fail(*err);
        if (merged.changed) emit("cuvara-cfg", Json{{"page", page}});
        // what the page merges over its defaults: a store without settings answers an empty object
        return Reply::ok(merged.cfg);
    });
}

}  // namespace cuvara
