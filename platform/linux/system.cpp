// Linux system facts and the shell: home and program folders, the kernel's random source, memory,
// cores, free disk space, the shared file lock, and opening links with xdg-open. Nothing here is cached.
#include "platform.h"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

namespace platform {

namespace {

// An unset variable and an empty one look the same to the callers. The test is needed because a
// std::string must not be built from a null pointer.
std::string envValue(const char * name) {
    const char * v = getenv(name);
    return v ? std::string(v) : std::string();
}

// A file that cannot be opened gives "", just like an empty one; physicalCores relies on that to
// notice a missing topology.
std::string firstLine(const std::string & path) {
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);
    return line;
}

// The first executable file called `name` on $PATH; "" when there is none.
std::string findOnPath(const std::string & name) {
    std::stringstream path(envValue("PATH"));
    std::string dir;
    while (std::getline(path, dir, ':')) {
        // Shells read an empty $PATH entry as the working folder; here it is passed over.
        if (dir.empty()) continue;
        std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

}  // namespace

FileLock::FileLock(const std::string & path) {
    // flock needs no write access, so read-only is enough and the file's content is never touched.
    // O_CLOEXEC matters for the lock as well: a program inheriting the descriptor would keep the
    // lock held after this object is gone.
    int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error_ = errno;
        return;
    }
    while (flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        // Stored before close, which may change errno. handle_ stays -1 on this path, so the
        // destructor has nothing to close.
        error_ = errno;
        close(fd);
        return;
    }
    handle_ = fd;
}

FileLock::~FileLock() {
    if (handle_ >= 0) close(static_cast<int>(handle_));  // closing the last descriptor lets go of the lock
}

std::string homeFolder() {
    std::string home = envValue("HOME");
    if (!home.empty()) return home;
    struct passwd pw, * found = nullptr;
    char buf[4096];
    // pw_dir points into `buf`, so it is copied into the returned string before the buffer goes
    // out of scope.
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir) return found->pw_dir;
    return "";
}

std::string executableFolder() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    // readlink writes no terminating zero, so the length comes from its return value.
    std::string exe(buf, static_cast<size_t>(n));
    size_t slash = exe.rfind('/');
    // "/usr/bin/app" gives "/usr/bin". A program directly under the root, "/app", has its slash at
    // 0 and gives "/" rather than an empty string.
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : exe.substr(0, slash));
}

std::string webViewDataFolder() {
    std::string base = envValue("XDG_DATA_HOME");
    // The XDG base directory rules call for an absolute path, so a relative value is treated as if
    // it were unset.
    if (base.empty() || base[0] != '/') base = homeFolder() + "/.local/share";
    return base + "/Cuvara/webview";
}

int64_t diskFree(const std::string & path) {
    struct statvfs s;
    if (statvfs(path.c_str(), &s) != 0) return -1;
    // f_bavail leaves out the blocks reserved for root, and f_frsize is the unit it counts in:
    // 1000 blocks of 4096 bytes give 4096000. Both are widened first so that the product is
    // computed in 64 bits.
    return static_cast<int64_t>(s.f_bavail) * static_cast<int64_t>(s.f_frsize);
}

bool randomBytes(void * out, size_t n) {
    auto * p = static_cast<unsigned char *>(out);
    while (n > 0) {
        // May deliver fewer bytes than asked, so the loop moves on by what it got. On failure part
        // of `out` may be filled, and the buffer must not be used.
        ssize_t got = getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

Memory memory() {
    Memory m;
    std::ifstream f("/proc/meminfo");
    std::string key;
    int64_t kib;
    std::string unit;
    while (f >> key >> kib) {
        // Eats the rest of the line, " kB" or nothing, so that the next key starts at a line's
        // beginning. A line "MemTotal: 1000 kB" gives 1024000 bytes.
        std::getline(f, unit);
        if (key == "MemTotal:") m.total = kib * 1024;
        else if (key == "MemAvailable:") m.available = kib * 1024;
    }
    return m;
}

int logicalCores() {
    cpu_set_t set;
    // Respects a restricted process: one pinned to 2 of 8 processors gets 2. If the call fails,
    // the number of processors online is used, and at least 1.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

int physicalCores() {
    // Hardware threads of one core share a pair and collapse into one entry, while core 0 of
    // package 0 and core 0 of package 1 stay apart. Two packages of 4 cores with 2 threads each
    // give 8, not 16.
    std::set<std::pair<std::string, std::string>> cores;
    for (int cpu = 0; cpu < 4096; ++cpu) {
        std::string dir = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        std::string package = firstLine(dir + "physical_package_id");
        std::string core = firstLine(dir + "core_id");
        if (package.empty() || core.empty()) {
            // The processor's own folder tells the two cases apart: if it is missing the numbering
            // has ended, if it is there only the topology is hidden and the count goes on.
            if (access(("/sys/devices/system/cpu/cpu" + std::to_string(cpu)).c_str(), F_OK) != 0) break;
            continue;  // an offline processor has no topology
        }
        cores.insert({package, core});
    }
    return cores.empty() ? logicalCores() : static_cast<int>(cores.size());
}

void openExternal(const std::string & target) {
    std::string opener = findOnPath("xdg-open");
    if (opener.empty()) return;
    SpawnSpec spec;
    spec.program = opener;
    // The target travels as a single argument with no shell between, so spaces and quotes in it
    // need no escaping.
    spec.args = {target};
    spawnDetached(spec);
}

}  // namespace platform
