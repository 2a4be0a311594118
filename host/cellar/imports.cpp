// The import job: move by rename when the file system allows it, else copy in 4 MiB blocks with progress
// every 400 ms and cancellation before every read.
#include "imports.h"
#include "core/text.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "core/files.h"
#include "jobs.h"
#include "cellar/paths.h"

namespace cuvara {

namespace {

constexpr size_t copyBlock = 4194304;                        // bytes per read
constexpr auto progressEvery = std::chrono::milliseconds(400);

// Closes a descriptor on every way out.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// Reads up to n bytes, retrying short reads (pipes hand data over in pieces); -1 on a read error.
ssize_t readFull(int fd, char * buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

bool writeAll(int fd, const char * buf, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, buf, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return false;
        buf += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The copy's outcome: "" when complete, else the failure ("" with `cancelled` set for a cancellation).
struct CopyEnd {
    std::string error;
    bool cancelled = false;
};

class ImportTask {
public:
    ImportTask(std::string id, Context ctx, std::string source, bool move)
        : id_(std::move(id)), ctx_(std::move(ctx)), source_(std::move(source)), move_(move) {}

    void run() {
        NameReservation target = uniqReserved(baseName(source_));
        part_ = target.path() + ".part";
        if (move_ && rename(source_.c_str(), target.path().c_str()) == 0) {
            struct stat st;
            long long size = stat(target.path().c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
            push(id_, Json{{"state", JobState::done}, {"done", size}, {"total", size}, {"path", target.path()}});
            return;
        }
        CopyEnd end = copy(target.path());
        if (!end.error.empty() || end.cancelled) {
            unlink(part_.c_str());
            if (end.cancelled || ctx_.done()) push(id_, Json{{"state", JobState::cancelled}});
            else push(id_, Json{{"state", JobState::error}, {"error", end.error}});
            return;
        }
        if (move_) unlink(source_.c_str());  // a source that stays is still a finished import
        push(id_, Json{{"state", JobState::done}, {"done", size_}, {"total", size_}, {"path", target.path()}});
    }

private:
    CopyEnd copy(const std::string & target) {
        Fd src;
        src.fd = open(source_.c_str(), O_RDONLY | O_CLOEXEC);
        if (src.fd < 0) return {sysError("open", source_, errno)};
        struct stat st;
        if (fstat(src.fd, &st) != 0) return {sysError("stat", source_, errno)};
        size_ = static_cast<long long>(st.st_size);

        // The four magic bytes are kept and written first, so a source that cannot seek imports as well.
        std::vector<char> buf(copyBlock);
        ssize_t head = readFull(src.fd, buf.data(), 4);
        if (head != 4 || memcmp(buf.data(), "GGUF", 4) != 0) return {"not a GGUF file"};

        Fd out;
        out.fd = open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (out.fd < 0) return {sysError("open", part_, errno)};

        auto t0 = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point last{};
        bool reported = false;
        long long done = 0;
        size_t have = 4;  // bytes in buf waiting to be written: the magic goes out with the first block
        for (;;) {
            if (ctx_.done()) return {"", true};
            ssize_t n = read(src.fd, buf.data() + have, buf.size() - have);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return {sysError("read", source_, errno)};
            have += static_cast<size_t>(n);
            if (have > 0) {
                if (!writeAll(out.fd, buf.data(), have)) return {sysError("write", part_, errno)};
                done += static_cast<long long>(have);
                have = 0;
                auto now = std::chrono::steady_clock::now();
                if (!reported || now - last > progressEvery) {
                    reported = true;
                    last = now;
                    double secs = std::chrono::duration<double>(now - t0).count();
                    push(id_, Json{{"done", done}, {"total", size_}, {"rate", secs > 0 ? done / secs : 0.0}});
                }
            }
            if (n == 0) break;
        }
        // On the disk before it takes the final name, and the name on the disk before a moved source is
        // deleted: a power cut at any point leaves the source or a whole copy.
        if (std::string err = syncFile(out.fd, part_); !err.empty()) return {err};
        if (close(out.release()) != 0) return {sysError("close", part_, errno)};
        if (rename(part_.c_str(), target.c_str()) != 0) return {sysError("rename", part_, errno)};
        if (std::string err = syncFolderOf(target); !err.empty()) return {err};
        return {};
    }

    std::string id_;
    Context ctx_;
    std::string source_;
    bool move_;
    std::string part_;
    long long size_ = 0;  // the source's size when it was opened
};

}  // namespace

std::string startImport(const std::string & path, bool move, std::string & id) {
    SafePath p = safeModel(path);
    if (!p.error.empty()) {
        // a typed path that names nothing is told as such, not as a file of the wrong kind
        struct stat st;
        std::string wanted = expand(path);
        if (!wanted.empty() && lstat(wanted.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
            return "there is no file at " + path;
        return p.error;
    }
    makeCellar();
    NewJob job = newJob("import", Json{{"title", baseName(p.path)}, {"move", move}});
    id = job.id;
    runJob(job, [job, source = p.path, move] { ImportTask(job.id, job.ctx, source, move).run(); });
    return "";
}

}  // namespace cuvara
