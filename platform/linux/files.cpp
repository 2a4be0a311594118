// Linux files and folders: open files, the facts of a path, folder listings, renames, the canonical path and
// the system's error texts. Paths are compared exactly and "/" is the only separator.
#include "platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

int fdOf(Handle h) { return static_cast<int>(h); }

// Reads errno itself, so it must run straight after the stat call that gave rc. When rc is not 0,
// st is never read, because the failed call may have left it unfilled.
PathFacts factsOf(int rc, const struct stat & st) {
    PathFacts f;
    if (rc != 0) {
        f.error = errno;
        return f;
    }
    f.exists = true;
    f.folder = S_ISDIR(st.st_mode);
    f.link = S_ISLNK(st.st_mode);
    f.size = static_cast<int64_t>(st.st_size);
    // Seconds are widened to 64 bits before scaling: 5 s and 20 ns become 5000000020.
    f.mtimeNanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return f;
}

}  // namespace

// Opening does not throw: on failure error_ keeps errno and no descriptor is stored. The
// permissions matter only when the call creates the file, and the process umask still trims them.
File::File(const std::string & path, Mode mode, int permissions) {
    int flags = O_CLOEXEC;
    switch (mode) {
    case reading: flags |= O_RDONLY; break;
    case writing: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case appending: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
    // Unlike writing, this keeps the bytes of an existing file.
    case updating: flags |= O_RDWR | O_CREAT; break;
    // O_EXCL makes the open fail with EEXIST when the name is already taken, even by a dangling
    // link.
    case creating: flags |= O_WRONLY | O_CREAT | O_EXCL; break;
    }
    int fd = open(path.c_str(), flags, permissions);
    if (fd < 0) error_ = errno;
    else handle_ = fd;
}

File::~File() { close(); }

// The source gives up its handle, so its destructor closes nothing and the descriptor keeps one
// owner.
File::File(File && other) noexcept : handle_(other.handle_), error_(other.error_) { other.handle_ = noHandle; }

File & File::operator=(File && other) noexcept {
    // Without this test a self-move would close the very descriptor it is meant to keep.
    if (this != &other) {
        close();
        handle_ = other.handle_;
        error_ = other.error_;
        other.handle_ = noHandle;
    }
    return *this;
}

// Returns the bytes read, 0 at the end of the file, or a negated errno. One read may give fewer
// than n bytes before the end.
int64_t File::read(void * buf, size_t n) {
    for (;;) {
        ssize_t r = ::read(fdOf(handle_), buf, n);
        if (r >= 0) return r;
        if (errno != EINTR) return -errno;
    }
}

// A write may take only part of the buffer: if 4 of 10 bytes go out, p moves on by 4 and 6 remain.
// After an error, earlier parts may already be in the file.
int File::writeAll(const void * buf, size_t n) {
    const char * p = static_cast<const char *>(buf);
    while (n > 0) {
        ssize_t w = ::write(fdOf(handle_), p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

int64_t File::size() const {
    struct stat st;
    if (fstat(fdOf(handle_), &st) != 0) return -errno;
    return static_cast<int64_t>(st.st_size);
}

int File::close() {
    if (handle_ == noHandle) return 0;
    int rc = ::close(fdOf(handle_));
    // Cleared even when close fails, since Linux has usually freed the number by then and a second
    // close could hit another thread's file.
    handle_ = noHandle;
    return rc == 0 ? 0 : errno;
}

int syncFile(const File & file) {
    while (fsync(fdOf(file.handle())) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// Flushing a file does not ensure that its name reaches the disk; after a create or rename the
// folder needs its own fsync.
int syncFolder(const std::string & path) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = 0;
    while (fsync(fd) != 0) {
        if (errno == EINTR) continue;
        // Saved now because the close below may overwrite errno.
        err = errno;
        break;
    }
    ::close(fd);
    return err;
}

// Follows links, so link stays false here and a dangling link reports ENOENT; linkFacts describes
// the link itself.
PathFacts pathFacts(const std::string & path) {
    struct stat st;
    int rc = stat(path.c_str(), &st);
    return factsOf(rc, st);
}

PathFacts linkFacts(const std::string & path) {
    struct stat st;
    int rc = lstat(path.c_str(), &st);
    return factsOf(rc, st);
}

// Appends to names without clearing it, in whatever order the file system yields.
int listFolder(const std::string & path, std::vector<std::string> & names) {
    DIR * d = opendir(path.c_str());
    if (!d) return errno;
    while (dirent * e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return 0;
}

int makeFolder(const std::string & path) { return mkdir(path.c_str(), 0755) == 0 ? 0 : errno; }

int renamePath(const std::string & from, const std::string & to) {
    return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int renameNoReplace(const std::string & from, const std::string & to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    return renamePath(from, to);
}

int removeFile(const std::string & path) { return unlink(path.c_str()) == 0 ? 0 : errno; }

// Resolves links and dot parts, which needs the path to exist; any failure gives an empty string.
std::string canonicalPath(const std::string & path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

int currentFolder(std::string & path) {
    char buf[4096];
    if (!getcwd(buf, sizeof buf)) return errno;
    path = buf;
    return 0;
}

bool canRun(const std::string & program) { return access(program.c_str(), X_OK) == 0; }

std::string narrowArgumentPath(const std::string & path) { return path; }

std::string errorText(int error) { return strerror(error); }

bool samePath(const std::string & a, const std::string & b) { return a == b; }
// Must agree with samePath: two paths share a key exactly when samePath holds.
std::string pathKey(const std::string & path) { return path; }
const char pathSeparator = '/';
bool isSeparator(char c) { return c == '/'; }
bool isAbsolute(const std::string & path) { return !path.empty() && path[0] == '/'; }
std::string pagePath(const std::string & path) { return path; }
std::string systemPath(const std::string & path) { return path; }

}  // namespace platform
