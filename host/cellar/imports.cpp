// The import job: move by rename when the file system allows it, else copy in 4 MiB blocks with progress
// every 400 ms and cancellation before every read.
#include "imports.h"
#include "core/text.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "core/files.h"
#include "jobs.h"
#include "cellar/paths.h"
#include "platform.h"

namespace cuvara {

namespace {

constexpr size_t copyBlock = 4194304;                        // bytes per read
constexpr auto progressEvery = std::chrono::milliseconds(400);

// Reads up to n bytes, retrying short reads (pipes hand data over in pieces); -1 on a read error.
int64_t readFull(platform::File & f, char * buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        int64_t r = f.read(buf + got, n - got);
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<int64_t>(got);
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
        std::string shown = platform::pagePath(target.path());
        if (move_ && platform::renamePath(source_, target.path()) == 0) {
            platform::PathFacts moved = platform::pathFacts(target.path());
            long long size = moved.exists ? static_cast<long long>(moved.size) : 0;
            push(id_, Json{{"state", JobState::done}, {"done", size}, {"total", size}, {"path", shown}});
            return;
        }
        CopyEnd end = copy(target.path());
        if (!end.error.empty() || end.cancelled) {
            platform::removeFile(part_);
            if (end.cancelled || ctx_.done()) push(id_, Json{{"state", JobState::cancelled}});
            else push(id_, Json{{"state", JobState::error}, {"error", end.error}});
            return;
        }
        if (move_) platform::removeFile(source_);  // a source that stays is still a finished import
        push(id_, Json{{"state", JobState::done}, {"done", size_}, {"total", size_}, {"path", shown}});
    }

private:
    CopyEnd copy(const std::string & target) {
        platform::File src(source_, platform::File::reading);
        if (!src.isOpen()) return {sysError("open", source_, src.error())};
        int64_t size = src.size();
        if (size < 0) return {sysError("stat", source_, static_cast<int>(-size))};
        size_ = static_cast<long long>(size);

        // The four magic bytes are kept and written first, so a source that cannot seek imports as well.
        std::vector<char> buf(copyBlock);
        int64_t head = readFull(src, buf.data(), 4);
        if (head != 4 || memcmp(buf.data(), "GGUF", 4) != 0) return {"not a GGUF file"};

        platform::File out(part_, platform::File::writing, 0666);
        if (!out.isOpen()) return {sysError("open", part_, out.error())};

        auto t0 = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point last{};
        bool reported = false;
        long long done = 0;
        size_t have = 4;  // bytes in buf waiting to be written: the magic goes out with the first block
        for (;;) {
            if (ctx_.done()) return {"", true};
            int64_t n = src.read(buf.data() + have, buf.size() - have);
            if (n < 0) return {sysError("read", source_, static_cast<int>(-n))};
            have += static_cast<size_t>(n);
            if (have > 0) {
                if (int e = out.writeAll(buf.data(), have)) return {sysError("write", part_, e)};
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
        if (std::string err = syncFile(out, part_); !err.empty()) return {err};
        if (int e = out.close()) return {sysError("close", part_, e)};
        if (int e = platform::renamePath(part_, target)) return {sysError("rename", part_, e)};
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
        std::string wanted = expand(path);
        int missing = wanted.empty() ? 0 : platform::linkFacts(wanted).error;
        if (missing == ENOENT || missing == ENOTDIR) return "there is no file at " + path;
        return p.error;
    }
    makeCellar();
    NewJob job = newJob("import", Json{{"title", baseName(p.path)}, {"move", move}});
    id = job.id;
    runJob(job, [job, source = p.path, move] { ImportTask(job.id, job.ctx, source, move).run(); });
    return "";
}

}  // namespace cuvara
