// store.get / store.set, fs.write, sys.open, sys.notify, settings.get.
#include "store.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include "files.h"
#include "core/paths.h"
#include "platform.h"
#include "text.h"

namespace cuvara {

namespace {

std::mutex storeLock;

std::string storePath() { return dataDir + "/store.json"; }

// Reads the store. `unparsable` is set when the file exists with content that is not a JSON object.
StoreMembers readStore(bool & unparsable) {
    unparsable = false;
    StoreMembers members;
    std::optional<std::string> text = readWholeFile(storePath());
    if (!text) return members;
    Json doc;
    try {
        doc = Json::parse(*text);
    } catch (const std::exception &) {
        unparsable = true;
        return members;
    }
    if (!doc.is_object()) {
        unparsable = true;
        return members;
    }
    for (auto it = doc.begin(); it != doc.end(); ++it) members[it.key()] = it.value();
    return members;
}

std::string encodeStore(const StoreMembers & members) {
    std::string out = "{";
    bool first = true;
    for (const auto & [name, value] : members) {
        if (!first) out += ",";
        first = false;
        out += compact(Json(name));
        out += ":";
        out += compact(value);
    }
    return out + "}";
}

std::optional<std::string> writeWhole(const std::string & path, const std::string & bytes) {
    std::string err = writeFileSynced(path, bytes);
    if (err.empty()) return std::nullopt;
    return err;
}


}  // namespace

Json storeGet(const std::string & ns, const std::string & key) {
    std::lock_guard<std::mutex> lock(storeLock);
    bool unparsable;
    StoreMembers members = readStore(unparsable);
    auto it = members.find(ns + ":" + key);
    return it == members.end() ? Json(nullptr) : it->second;
}

std::optional<std::string> storeSet(const std::string & ns, const std::string & key, const Json & value) {
    return storeUpdate([&](StoreMembers & members) {
        members[ns + ":" + key] = value;
        return true;
    });
}

std::optional<std::string> storeUpdate(const std::function<bool(StoreMembers &)> & change) {
    std::lock_guard<std::mutex> lock(storeLock);
    makeFolders(dataDir);
    // Another Cuvara on the same data folder reads and writes the store under the same lock file, so neither
    // writes over a change it has not read.
    platform::FileLock shared(storePath() + ".lock");
    if (shared.error()) return sysError("lock", storePath() + ".lock", shared.error());
    bool unparsable;
    StoreMembers members = readStore(unparsable);
    if (!change(members)) return std::nullopt;
    std::string text = encodeStore(members);
    std::string tmp = storePath() + ".tmp";
    if (auto err = writeWhole(tmp, text)) return err;
    // A store that cannot be parsed is kept beside as store.json.bad before the new file replaces it:
    // it holds the user's chats, and a damaged file may still be recovered by hand.
    if (int e = unparsable ? platform::renamePath(storePath(), storePath() + ".bad") : 0)
        return sysError("rename", storePath(), e);
    if (int e = platform::renamePath(tmp, storePath())) return sysError("rename", tmp, e);
    // The new file was flushed before it replaced the old one; the folder now records the swap.
    if (std::string err = syncFolderOf(storePath()); !err.empty()) return err;
    return std::nullopt;
}


namespace {

// "name (n).ext" for the n-th try at a free name (the first try is the name itself); the counter goes before
// the last extension, and a leading dot does not start one.
std::string numberedName(const std::string & name, int n) {
    if (n <= 1) return name;
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) dot = name.size();
    return name.substr(0, dot) + " (" + std::to_string(n) + ")" + name.substr(dot);
}

constexpr int freeNameTries = 10000;

}  // namespace

std::optional<std::string> writeHomeFile(const std::string & path, const std::string & text, bool unique,
                                         std::string * written) {
    std::string p = path;
    for (char & c : p)
        if (c == '\\') c = '/';
    // Drive-letter paths ("C:/x", "C:x") and share paths ("//server/x") name places outside the home folder.
    bool drive = p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
    bool share = startsWith(p, "//");
    std::string clean = cleanPath(p);
    if (drive || share || startsWith(clean, "..")) return "bad path";
    // A single leading separator counts as relative: the file still lands under the home folder.
    while (!clean.empty() && platform::isSeparator(clean[0])) clean.erase(0, 1);
    std::string target = joinPath(homeDir, clean);
    std::string name = baseName(target);
    std::string folder = name.size() < target.size() ? target.substr(0, target.size() - name.size() - 1) : "";
    if (!folder.empty()) makeFolders(folder);
    if (!unique) {
        if (written) *written = slashes(clean);
        return writeWhole(target, text);
    }
    if (clean.empty() || clean == "." || name.empty() || name == "." || name == "..") return "bad path";
    // Never replaces a file: each name is claimed by creating it exclusively, so a save racing another one
    // (another page, another Cuvara) takes the next free name instead of writing over it.
    for (int n = 1; n <= freeNameTries; ++n) {
        std::string candidate = numberedName(name, n);
        std::string full = folder.empty() ? candidate : joinPath(folder, candidate);
        platform::File f(full, platform::File::creating);
        if (!f.isOpen()) {
            if (f.error() == EEXIST) continue;
            return sysError("open", full, f.error());
        }
        std::string err;
        if (int e = f.writeAll(text.data(), text.size())) err = sysError("write", full, e);
        if (err.empty()) err = syncFile(f, full);
        if (int e = f.close(); e != 0 && err.empty()) err = sysError("close", full, e);
        if (!err.empty()) {
            platform::removeFile(full);  // the name was free: the half-written file is ours alone
            return err;
        }
        if (written) {
            std::string rel = clean.substr(0, clean.size() - name.size()) + candidate;
            *written = slashes(rel);
        }
        return std::nullopt;
    }
    return "no free name for " + name;
}

std::optional<std::string> openWebLink(const std::string & target) {
    if (!startsWith(target, "http://") && !startsWith(target, "https://")) return "only web links can be opened";
    platform::openExternal(target);
    return std::nullopt;
}

void registerStoreMethods(MethodTable & table) {
    auto done = [](const std::optional<std::string> & err) { return err ? Reply::fail(*err) : Reply::ok(true); };
    table.add("store.get", [](const Json & a) { return Reply::ok(storeGet(argString(a, "ns"), argString(a, "key"))); });
    table.add("store.set", [done](const Json & a) {
        auto it = a.find("value");
        return done(storeSet(argString(a, "ns"), argString(a, "key"), it == a.end() ? Json(nullptr) : *it));
    });
    // With "unique" the file gets a name no other file has ("name (2).ext" when "name.ext" is taken), and the
    // answer is the path it was written to.
    table.add("fs.write", [done](const Json & a) {
        if (!argBool(a, "unique", false)) return done(writeHomeFile(argString(a, "path"), argString(a, "text")));
        std::string written;
        if (auto err = writeHomeFile(argString(a, "path"), argString(a, "text"), true, &written)) return Reply::fail(*err);
        return Reply::ok(written);
    });
    table.add("sys.open", [done](const Json & a) { return done(openWebLink(argString(a, "target"))); });
    table.add("sys.notify", [](const Json &) { return Reply::ok(true); });
    table.add("settings.get", [](const Json &) { return Reply::ok(Json{{"theme", "dark"}}); });
}

}  // namespace cuvara
