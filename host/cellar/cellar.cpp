// Listing, delete, rename, reveal and pick, and the cellar's rows of the method table.
#include "cellar.h"
#include "core/text.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <vector>

#include "imports.h"
#include "inspect.h"
#include "cellar/paths.h"
#include "platform.h"
#include "core/paths.h"

namespace cuvara {

namespace {

BottleHooks bottleHooks;  // written once before the server starts, only read afterwards

const char * const notInCellarDelete = "only bottles inside the Cuvara Cellar can be deleted here";
const char * const notInCellarRename = "only cellar bottles can be renamed";
const char * const noFileChooser = "no file chooser can open here";

std::vector<std::string> sortedEntries(const std::string & dir, bool & readable) {
    std::vector<std::string> names;
    readable = platform::listFolder(dir, names) == 0;
    std::sort(names.begin(), names.end());
    return names;
}

bool hasGgufExtension(const std::string & name) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = name.substr(dot);
    return lower(ext) == ".gguf";
}

// The key two listed paths share when they name the same file: its canonical path, compared as the system
// compares names.
std::string identity(const std::string & path) {
    std::string canonical = platform::canonicalPath(path);
    return platform::pathKey(canonical.empty() ? path : canonical);
}

}  // namespace

Json listCellar() {
    makeCellar();
    std::vector<std::string> folders = {cellarDir};
    folders.insert(folders.end(), scanDirs.begin(), scanDirs.end());
    std::set<std::string> seen;
    std::vector<Json> bottles;
    for (const std::string & folder : folders) {
        bool readable = false;
        for (const std::string & name : sortedEntries(folder, readable)) {
            if (!hasGgufExtension(name)) continue;
            std::string full = joinPath(folder, name);
            platform::PathFacts facts = platform::pathFacts(full);
            if (!facts.exists || facts.folder) continue;
            if (!seen.insert(identity(full)).second) continue;
            if (auto b = bottle(full)) bottles.push_back(std::move(*b));
        }
    }
    std::stable_sort(bottles.begin(), bottles.end(), [](const Json & a, const Json & b) {
        bool ac = a["inCellar"].get<bool>(), bc = b["inCellar"].get<bool>();
        if (ac != bc) return ac;
        return a["mtime"].get<long long>() > b["mtime"].get<long long>();
    });
    int64_t free = platform::diskFree(cellarDir);
    Json out = Json::object();
    out["dir"] = platform::pagePath(cellarDir);
    out["bottles"] = Json::array();
    for (Json & b : bottles) out["bottles"].push_back(std::move(b));
    out["disk_free"] = free < 0 ? 0 : free;
    return out;
}

void setBottleHooks(BottleHooks hooks) { bottleHooks = std::move(hooks); }

std::string deleteBottle(const std::string & path) {
    SafePath p = safeModel(path);
    if (!p.error.empty()) return p.error;
    if (!inCellar(p.path)) return notInCellarDelete;
    if (bottleHooks.release) bottleHooks.release(p.path);
    if (int e = platform::removeFile(p.path)) return sysError("remove", p.path, e);
    return "";
}

std::string renameBottle(const std::string & path, const std::string & name, std::string & newPath) {
    SafePath p = safeModel(path);
    if (!p.error.empty()) return p.error;
    if (!inCellar(p.path)) return notInCellarRename;
    // A file that appears under the chosen name after the choice is never replaced: take the next name.
    for (;;) {
        NameReservation target = uniqReserved(name);
        int e = platform::renameNoReplace(p.path, target.path());
        if (e == 0) {
            newPath = target.path();
            if (bottleHooks.renamed) bottleHooks.renamed(p.path, newPath);  // an open bottle stays open
            return "";
        }
        if (e != EEXIST) return sysError("rename", p.path, e);
    }
}

void registerCellarMethods(MethodTable & table) {
    sanitizeName("");  // compiles the file-name pattern now: a pattern that does not compile stops the start

    table.add("cuvara.cellar", [](const Json &) { return Reply::ok(listCellar()); });
    table.add("cuvara.inspect", [](const Json & a) {
        SafePath p = safeModel(argString(a, "path"));
        if (!p.error.empty()) return Reply::fail(notAGgufFile);
        return Reply::ok(*inspectFile(p.path));
    });
    table.add("cuvara.delete", [](const Json & a) {
        std::string err = deleteBottle(argString(a, "path"));
        return err.empty() ? Reply::ok(true) : Reply::fail(err);
    });
    table.add("cuvara.rename", [](const Json & a) {
        std::string target;
        std::string err = renameBottle(argString(a, "path"), argString(a, "name"), target);
        return err.empty() ? Reply::ok(platform::pagePath(target)) : Reply::fail(err);
    });
    table.add("cuvara.reveal", [](const Json &) {
        makeCellar();
        platform::openExternal(cellarDir);
        return Reply::ok(true);
    });
    table.add("cuvara.pick", [](const Json &) {
        // an error, not the empty text: the page then asks for the path instead of taking it as a cancel
        if (!platform::canPickFiles()) return Reply::fail(noFileChooser);
        platform::FilePick pick;
        pick.title = "Import a .gguf into the Cuvara Cellar";
        pick.folder = homeDir.empty() ? "Downloads" : homeDir + "/Downloads";
        pick.filters = {{"GGUF models (*.gguf)", "*.[gG][gG][uU][fF]"}, {"All files", "*"}};
        return Reply::ok(platform::pickFile(pick));
    });
    table.add("cuvara.import", [](const Json & a) {
        std::string id;
        std::string err = startImport(argString(a, "path"), argBool(a, "move", false), id);
        return err.empty() ? Reply::ok(id) : Reply::fail(err);
    });
}

}  // namespace cuvara
