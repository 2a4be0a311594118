// Synced writes and replacements.
#include "files.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "platform.h"
#include "text.h"

namespace cuvara {

std::string writeFileSynced(const std::string & path, const std::string & bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return sysError("open", path, errno);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::string e = sysError("write", path, errno);
            close(fd);
            return e;
        }
        done += static_cast<size_t>(n);
    }
    std::string err = syncFile(fd, path);
    if (close(fd) != 0 && err.empty()) err = sysError("close", path, errno);
    return err;
}

std::string syncFile(int fd, const std::string & path) {
    int err = platform::syncFile(fd);
    return err ? sysError("flush", path, err) : "";
}

std::string syncFolderOf(const std::string & path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int err = platform::syncFolder(dir);
    return err ? sysError("flush", dir, err) : "";
}

std::string replaceFile(const std::string & path, const std::string & bytes) {
    std::string tmp = path + ".tmp";
    std::string err = writeFileSynced(tmp, bytes);
    if (err.empty() && rename(tmp.c_str(), path.c_str()) != 0) err = sysError("rename", tmp, errno);
    if (!err.empty()) {
        unlink(tmp.c_str());
        return err;
    }
    return syncFolderOf(path);
}

}  // namespace cuvara
