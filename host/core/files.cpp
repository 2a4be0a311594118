// Synced writes and replacements.
#include "files.h"

#include "platform.h"
#include "text.h"

namespace cuvara {

std::string writeFileSynced(const std::string & path, const std::string & bytes) {
    platform::File f(path, platform::File::writing);
    if (!f.isOpen()) return sysError("open", path, f.error());
    if (int e = f.writeAll(bytes.data(), bytes.size())) return sysError("write", path, e);
    std::string err = syncFile(f, path);
    if (int e = f.close(); e != 0 && err.empty()) err = sysError("close", path, e);
    return err;
}

std::string syncFile(const platform::File & file, const std::string & path) {
    int err = platform::syncFile(file);
    return err ? sysError("flush", path, err) : "";
}

std::string syncFolderOf(const std::string & path) {
    // the page's form has a "/" wherever the system's has a separator
    size_t slash = platform::pagePath(path).rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int err = platform::syncFolder(dir);
    return err ? sysError("flush", dir, err) : "";
}

std::string replaceFile(const std::string & path, const std::string & bytes) {
    std::string tmp = path + ".tmp";
    std::string err = writeFileSynced(tmp, bytes);
    if (err.empty()) {
        if (int e = platform::renamePath(tmp, path)) err = sysError("rename", tmp, e);
    }
    if (!err.empty()) {
        platform::removeFile(tmp);
        return err;
    }
    return syncFolderOf(path);
}

void makeFolders(const std::string & dir) {
    // every separator of the system's form is a "/" of the page's, at the same place
    std::string seps = platform::pagePath(dir);
    for (size_t i = 0; i <= dir.size(); ++i) {
        if (i < dir.size() && seps[i] != '/') continue;
        if (i > 0 && seps[i - 1] != '/') platform::makeFolder(dir.substr(0, i));
    }
}

std::optional<std::string> readWholeFile(const std::string & path) {
    platform::File f(path, platform::File::reading);
    if (!f.isOpen()) return std::nullopt;
    std::string out;
    char buf[65536];
    for (;;) {
        int64_t n = f.read(buf, sizeof buf);
        if (n <= 0) return out;  // a read error ends the content there, as a stream's would
        out.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace cuvara
