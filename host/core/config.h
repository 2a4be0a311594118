// The page's settings ("cuvara:cfg" in the store), saved by merging: a page sends only the settings it
// changed, each with its key path and change time, and gets back the settings as they now stand. A key's
// newest change wins (the times are kept in "cuvara:cfgAt"), so a page opened earlier never writes its old
// values back over another page's change. Other pages learn of a change through the "cuvara-cfg" event.
#pragma once

#include <string>
#include <vector>

#include "rpc.h"

namespace cuvara {

// One changed setting: its key path in the settings object (["sample", "temperature"], ["last"]), its new
// value, and when the page changed it (milliseconds since the epoch).
struct CfgChange {
    std::vector<std::string> key;
    Json value;
    double at = 0;
};

struct MergedCfg {
    Json cfg;              // the settings object
    Json times;            // {"[\"sample\",\"temperature\"]": ms, ...}: the last change time of each key path
    bool changed = false;  // differs from what was stored
};

// Reads the "changes" argument; throws std::invalid_argument for an entry that is not a change.
std::vector<CfgChange> readCfgChanges(const Json & changes);
// Applies `changes` to the stored settings and their change times: a change older than the stored time of its
// key is left out, an equal or newer one is written, making the objects on its path as needed. A stored value
// that is not an object counts as an empty one.
MergedCfg mergeCfgChanges(const Json & stored, const Json & times, const std::vector<CfgChange> & changes);

// "cuvara.saveCfg": {changes, page} -> the merged settings.
void registerCfgMethods(MethodTable & table);

}  // namespace cuvara
