// Download jobs: the body of one HTTPS transfer (transfer.h) copied into "<name>.part", progress at most
// every 400 ms, and one terminal record per job. The ".part" file is resumed only when its ".part.origin" record names the same link
// and the server confirms through If-Range that the file has not changed; otherwise it is started over,
// so bytes of two different files are never spliced into one bottle. A transfer that drops, stalls (no
// bytes for 30 s) or meets a busy server is tried again after a growing pause, resuming under the same
// rules; the job record carries a "retry" line while it waits.
#include "downloads.h"
#include "core/text.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "catalog.h"
#include "core/faults.h"
#include "core/files.h"
#include "core/paths.h"
#include "jobs.h"
#include "platform.h"
#include "cellar/paths.h"
#include "transfer.h"

namespace cuvara {

const char * const badLinkMessage = "paste an https:// link to a .gguf file";

namespace {

using Clock = std::chrono::steady_clock;

const std::string userAgent = std::string("Cuvara/1.3 (") + platform::userAgentSystem + ")";
const char * const notGgufMessage = "that link is not a GGUF file";
constexpr auto progressEvery = std::chrono::milliseconds(400);

// An extra CA bundle to trust ($CUVARA_CA_BUNDLE), for servers signed by a private authority (tests,
// company proxies). Verification itself is never switched off. Read once at start-up.
std::string caBundle;

// Seconds without a byte after which a transfer counts as stalled ($CUVARA_DOWNLOAD_STALL_SECS), and the
// pauses before each retry ($CUVARA_DOWNLOAD_RETRY_PAUSES, seconds separated by commas; their number is
// the number of retries). Read once at start-up.
long stallSecs = 30;
std::vector<double> retryPauses = {2, 4, 8, 16, 30};

// Serialises downloads per final cellar name: the holder alone touches "<name>", "<name>.part" and
// "<name>.part.origin".
std::mutex namesLock;
std::condition_variable nameReleased;
std::set<std::string> namesBusy;  // guarded by namesLock

// Makes two concurrent calls for one link return one job: the search for a running job and the new
// job's registration happen as one step.
std::mutex startLock;

// Reason phrases for status lines that carry none (HTTP/2 sends only the code).
const char * reasonPhrase(long code) {
    switch (code) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 416: return "Requested Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
    }
}

// ---- the ".part.origin" record: where the bytes of a ".part" file came from ----

struct PartOrigin {
    std::string url;
    std::string validator;  // a strong ETag, else Last-Modified; "" when the server gave neither
};

std::optional<PartOrigin> readOrigin(const std::string & path) {
    std::optional<std::string> text = readWholeFile(path);
    if (!text) return std::nullopt;
    try {
        Json doc = Json::parse(*text);
        if (!doc.is_object() || !doc["url"].is_string() || !doc["validator"].is_string()) return std::nullopt;
        return PartOrigin{doc["url"].get<std::string>(), doc["validator"].get<std::string>()};
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// Written whole under a temporary name and renamed, so a crash never leaves half a record. "" when
// written, else the failure.
std::string writeOrigin(const std::string & path, const PartOrigin & origin) {
    Json doc = {{"url", origin.url}, {"validator", origin.validator}};
    return replaceFile(path, compact(doc) + "\n");
}

// ---- one final name at a time ----

class NameTurn {
public:
    // Waits until no other download holds `name`; false when the job was cancelled while waiting.
    NameTurn(const std::string & name, const Context & ctx) : name_(name) {
        std::unique_lock<std::mutex> lock(namesLock);
        while (namesBusy.count(name_)) {
            if (ctx.done()) return;
            nameReleased.wait_for(lock, std::chrono::milliseconds(100));
        }
        namesBusy.insert(name_);
        held_ = true;
    }
    ~NameTurn() {
        if (!held_) return;
        {
            std::lock_guard<std::mutex> lock(namesLock);
            namesBusy.erase(name_);
        }
        nameReleased.notify_all();
    }
    NameTurn(const NameTurn &) = delete;
    NameTurn & operator=(const NameTurn &) = delete;
    bool held() const { return held_; }

private:
    std::string name_;
    bool held_ = false;
};

// ---- one GET of a download ----

// The sink the body is copied into; reports progress on the job at most every 400 ms.
struct progressWriter {
    std::string id;
    platform::File w;           // the open ".part" file
    int64_t done = 0;           // bytes in the file
    int64_t total = 0;          // expected final size; 0 while unknown
    int64_t st = 0;             // bytes already in the file when this attempt began
    Clock::time_point t0;
    std::optional<Clock::time_point> last;
    std::string path;           // for messages
    std::string error;          // the write failure that ended the copy

    // Writes the whole block; false (with `error`) when the file refuses it.
    bool write(const char * data, size_t n) {
        if (int e = w.writeAll(data, n)) {
            error = sysError("write", path, e);
            return false;
        }
        done += int64_t(n);
        auto now = Clock::now();
        if (!last || now - *last > progressEvery) {
            last = now;
            double secs = std::chrono::duration<double>(now - t0).count();
            double rate = secs > 0 ? double(done - st) / secs : 0.0;
            push(id, {{"done", done}, {"total", total}, {"rate", rate}});
        }
        return true;
    }
};

// What one transfer's response does to the ".part" file.
struct Attempt : TransferSink {
    Attempt(std::string i, Context c, std::string l) : id(std::move(i)), ctx(std::move(c)), link(std::move(l)) {}
    std::string id;
    Context ctx;
    std::string link;
    std::string partPath, originPath;
    int64_t offset = 0;  // the resume offset asked for with Range; 0 for a fresh download
    std::string ifRange; // the validator the ".part" file was fetched under, sent with Range

    bool fresh = false;     // the body starts the file, so it must begin with "GGUF"
    bool checked = false;   // the "GGUF" bytes have been seen
    bool complete = false;  // the ".part" file already held every byte (416 for its own size)
    bool removePart = false;
    bool transient = false; // the server may well answer next time (busy, overloaded, timed out)
    std::string failure;    // why this attempt stopped the transfer itself
    std::string head;       // first bytes of a fresh body, held until four are known
    progressWriter pw;

    bool begin(const TransferHead & h) override {
        if (h.code == 416 && offset > 0 && h.contentRange == "bytes */" + std::to_string(offset)) {
            // The server confirmed (If-Range held) that the file is exactly as long as the ".part".
            complete = true;
            return false;
        }
        if (h.code >= 400) {
            std::string reason = h.reason.empty() ? reasonPhrase(h.code) : h.reason;
            failure = trimBlanks("server said " + std::to_string(h.code) + " " + reason);
            transient = h.code >= 500 || h.code == 408 || h.code == 429;
            return false;
        }
        bool append = h.code == 206 && offset > 0;
        int64_t start = append ? offset : 0;
        if (!append) platform::removeFile(originPath);  // the old record no longer describes the file
        platform::File part(partPath, append ? platform::File::appending : platform::File::writing);
        if (!part.isOpen()) {
            failure = sysError("open", partPath, part.error());
            return false;
        }
        if (!append) {
            // Without its record the ".part" could never be resumed safely: stop rather than keep one.
            bool strongTag = !h.etag.empty() && !startsWith(h.etag, "W/");
            std::string err = writeOrigin(originPath, {link, strongTag ? h.etag : h.lastModified});
            if (!err.empty()) {
                part.close();
                failure = err;
                removePart = true;
                return false;
            }
        }
        fresh = start == 0;
        pw.id = id;
        pw.path = partPath;
        pw.w = std::move(part);
        pw.done = start;
        pw.st = start;
        pw.total = h.length > 0 ? start + h.length : 0;
        pw.t0 = Clock::now();
        return true;
    }

    bool body(const char * data, size_t n) override {
        if (ctx.done()) return false;
        passFaultPoint("download-body");
        if (fresh && !checked) {
            head.append(data, n);
            if (head.size() < 4) return true;
            if (!startsWith(head, "GGUF")) {
                failure = notGgufMessage;
                removePart = true;
                return false;
            }
            checked = true;
            if (!pw.write(head.data(), head.size())) return false;
            head.clear();
            return true;
        }
        return pw.write(data, n);
    }

    bool cancelled() override { return ctx.done(); }
};

// How one transfer ended. `retry`: it failed in a way that another try may get past (the connection
// dropped or stalled, the server was busy); the ".part" and its record are kept for that try.
struct Outcome {
    enum Kind { finished, failed, retry, cancelled } kind = failed;
    std::string error;   // a sentence of ours
    int64_t done = 0, total = 0;
    std::string detail;  // the transfer library's own words about a failed transfer, for the record
};

Outcome failedWith(std::string error, bool again = false, std::string detail = "") {
    return {again ? Outcome::retry : Outcome::failed, std::move(error), 0, 0, std::move(detail)};
}

Outcome tryOnce(const std::string & id, const Context & ctx, const std::string & link, const std::string & finalPath);

void fetch(const std::string & id, const Context & ctx, const std::string & link) {
    std::string name = downloadFileName(link);
    NameTurn turn(name, ctx);
    if (!turn.held()) {
        push(id, {{"state", JobState::cancelled}});
        return;
    }

    platform::makeFolder(dataDir);
    platform::makeFolder(cellarDir);
    std::string finalPath = joinPath(cellarDir, name);
    // Imports, renames and blends pick free names with uniq(); this one is taken while we hold it. When one
    // of them holds it already (an import still copying, a blend still writing), wait until it is done:
    // its file then exists and ends this download below, or its failure frees the name for us.
    NameReservation reserved = tryReserve(finalPath);
    while (reserved.path().empty()) {
        if (ctx.sleepFor(std::chrono::milliseconds(100))) {
            push(id, {{"state", JobState::cancelled}});
            return;
        }
        reserved = tryReserve(finalPath);
    }
    if (platform::pathFacts(finalPath).exists) {
        push(id, {{"state", JobState::done}, {"path", platform::pagePath(finalPath)}});
        return;
    }

    for (size_t retries = 0;; ++retries) {
        Outcome o = tryOnce(id, ctx, link, finalPath);
        if (o.kind == Outcome::retry && retries < retryPauses.size() && !ctx.done()) {
            double pause = retryPauses[retries];
            char line[96];
            snprintf(line, sizeof line, "retrying in %g s, attempt %zu of %zu", pause, retries + 1, retryPauses.size());
            push(id, {{"retry", line}, {"retry_error", o.error}, {"rate", 0}});
            if (ctx.sleepFor(std::chrono::milliseconds(int64_t(pause * 1000)))) o.kind = Outcome::cancelled;
            else {
                push(id, {{"retry", ""}});
                continue;
            }
        }
        if (ctx.done()) o.kind = Outcome::cancelled;
        switch (o.kind) {
        case Outcome::finished:
            push(id, {{"state", JobState::done}, {"done", o.done}, {"total", o.total},
                      {"path", platform::pagePath(finalPath)}, {"retry", ""}});
            return;
        case Outcome::cancelled:
            push(id, {{"state", JobState::cancelled}, {"retry", ""}});
            return;
        default:
            push(id, {{"state", JobState::error}, {"error", o.error}, {"detail", lastBytes(o.detail, 300)}, {"retry", ""}});
            return;
        }
    }
}

// One try: a fresh download, or a resume of what this link left in the ".part" file.
Outcome tryOnce(const std::string & id, const Context & ctx, const std::string & link, const std::string & finalPath) {
    Attempt a(id, ctx, link);
    a.partPath = finalPath + ".part";
    a.originPath = finalPath + ".part.origin";
    platform::PathFacts st = platform::pathFacts(a.partPath);
    if (st.exists && st.size > 0) {
        // Resume only what this very link left behind, and only with a validator the server can check.
        auto origin = readOrigin(a.originPath);
        if (origin && origin->url == link && !origin->validator.empty()) {
            a.offset = st.size;
            a.ifRange = origin->validator;
        }
    }

    TransferEnd end = runTransfer({link, a.offset, a.ifRange, userAgent, caBundle, stallSecs}, a);
    if (end.kind == TransferEnd::complete && a.fresh && !a.checked && a.failure.empty()) {
        a.failure = notGgufMessage;  // a body shorter than the four magic bytes
        a.removePart = true;
    }
    if (a.pw.w.isOpen()) {
        // Flushed before it is renamed and announced as done: a power cut never leaves a hollow bottle.
        if (end.kind == TransferEnd::complete && a.failure.empty() && a.pw.error.empty())
            a.pw.error = syncFile(a.pw.w, a.partPath);
        if (int e = a.pw.w.close(); e != 0 && a.failure.empty() && a.pw.error.empty())
            a.pw.error = sysError("close", a.partPath, e);
    }

    if (!a.failure.empty()) {
        if (a.removePart) {
            platform::removeFile(a.partPath);
            platform::removeFile(a.originPath);
        }
        return failedWith(a.failure, a.transient);
    }
    if (ctx.done()) return {Outcome::cancelled, "", 0, 0};
    if (!a.pw.error.empty()) return failedWith(a.pw.error);
    if (end.kind != TransferEnd::complete && !a.complete)
        return failedWith(end.message, end.kind == TransferEnd::dropped, end.detail);
    if (a.complete) {
        // Whole already, but written by an earlier attempt that never flushed it.
        platform::File part(a.partPath, platform::File::reading);
        std::string err = !part.isOpen() ? sysError("open", a.partPath, part.error()) : syncFile(part, a.partPath);
        if (!err.empty()) return failedWith(err);
    }
    int64_t done = a.complete ? a.offset : a.pw.done;
    int64_t total = a.complete || a.pw.total == 0 ? done : a.pw.total;
    if (int e = platform::renamePath(a.partPath, finalPath)) return failedWith(sysError("rename", a.partPath, e));
    platform::removeFile(a.originPath);
    if (std::string err = syncFolderOf(finalPath); !err.empty()) return failedWith(err);
    return {Outcome::finished, "", done, total};
}

}  // namespace

std::optional<std::string> downloadLink(const std::string & url) {
    std::string link = trimBlanks(url);
    if (link.size() <= 8 || !startsWith(link, "https://")) return std::nullopt;
    for (char c : link)
        if (isBlank(c)) return std::nullopt;
    size_t blob = link.find("/blob/");
    if (link.find(hubHost() + "/") != std::string::npos && blob != std::string::npos)
        link.replace(blob, 6, "/resolve/");
    return link;
}

std::string downloadFileName(const std::string & link) {
    // the last element that has a name ("https://h/a/model.gguf/" is "model.gguf"); a link whose path names
    // nothing at all, "model"
    std::string path = link.substr(0, link.find_first_of("?#"));
    while (!path.empty() && path.back() == '/') path.pop_back();
    size_t host = path.find("://");
    bool named = path.find('/', host == std::string::npos ? 0 : host + 3) != std::string::npos;
    std::string name = named ? path.substr(path.rfind('/') + 1) : "model";
    if (!endsWith(lower(name), ".gguf")) name += ".gguf";
    for (char & c : name) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '+' || c == '-';
        if (!keep) c = '_';
    }
    return name;
}

std::string linkTitle(const std::string & link) {
    std::string path = link.substr(0, link.find_first_of("?#"));
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path.substr(path.rfind('/') + 1);
}

DownloadStart startDownload(const std::string & url, const std::string & title) {
    auto link = downloadLink(url);
    if (!link) return {"", badLinkMessage};
    std::lock_guard<std::mutex> lock(startLock);
    if (std::string running = runningJobFor(*link); !running.empty()) return {running, ""};
    std::string shown = title.empty() ? linkTitle(*link) : title;
    NewJob job = newJob("download", {{"url", *link}, {"title", shown}});
    runJob(job, [id = job.id, ctx = job.ctx, l = *link] { fetch(id, ctx, l); });
    return {job.id, ""};
}

void registerDownloadMethods(MethodTable & table) {
    initTransfers();  // once, before any task starts
    const char * bundle = getenv("CUVARA_CA_BUNDLE");
    if (bundle && *bundle) caBundle = bundle;
    if (const char * stall = getenv("CUVARA_DOWNLOAD_STALL_SECS"); stall && atol(stall) > 0) stallSecs = atol(stall);
    if (const char * pauses = getenv("CUVARA_DOWNLOAD_RETRY_PAUSES"); pauses && *pauses) {
        retryPauses.clear();
        std::stringstream list(pauses);
        for (std::string item; std::getline(list, item, ',');)
            if (double v = atof(item.c_str()); v >= 0 && v <= 3600) retryPauses.push_back(v);
    }
    registerCatalogMethods(table);
    table.add("cuvara.download", [](const Json & args) {
        DownloadStart s = startDownload(argString(args, "url"), argString(args, "title"));
        if (!s.error.empty()) return Reply::fail(s.error);
        return Reply::ok(s.id);
    });
}

}  // namespace cuvara
