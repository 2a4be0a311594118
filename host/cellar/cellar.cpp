// Listing, delete, rename, reveal and pick, and the cellar's rows of the method table.
#include "cellar.h"
#include "core/text.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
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
    DIR * d = opendir(dir.c_str());
    readable = d != nullptr;
    if (!d) return names;
    while (dirent * e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool hasGgufExtension(const std::string & name) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = name.substr(dot);
    return lower(ext) == ".gguf";
}

std::string resolved(const std::string & path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// rename(2) that never replaces an existing file (a plain rename where the file system cannot promise that).
int renameNoReplace(const std::string & from, const std::string & to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    return rename(from.c_str(), to.c_str());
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
            std::string full = folder + "/" + name;
            struct stat st;
            if (stat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
            if (!seen.insert(resolved(full)).second) continue;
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
    out["dir"] = cellarDir;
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
    if (unlink(p.path.c_str()) != 0) return sysError("remove", p.path, errno);
    return "";
}

std::string renameBottle(const std::string & path, const std::string & name, std::string & newPath) {
    SafePath p = safeModel(path);
    if (!p.error.empty()) return p.error;
    if (!inCellar(p.path)) return notInCellarRename;
    // A file that appears under the chosen name after the choice is never replaced: take the next name.
    for (;;) {
        NameReservation target = uniqReserved(name);
        if (renameNoReplace(p.path, target.path()) == 0) {
            newPath = target.path();
            if (bottleHooks.renamed) bottleHooks.renamed(p.path, newPath);  // an open bottle stays open
            return "";
        }
        if (errno != EEXIST) return sysError("rename", p.path, errno);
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
        return err.empty() ? Reply::ok(target) : Reply::fail(err);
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
