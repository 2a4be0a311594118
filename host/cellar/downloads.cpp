// Download jobs over libcurl: https only (redirects included), TLS verification always on, the body
// copied in blocks of up to 1 MiB into "<name>.part", progress at most every 400 ms, and one terminal
// record per job. The ".part" file is resumed only when its ".part.origin" record names the same link
// and the server confirms through If-Range that the file has not changed; otherwise it is started over,
// so bytes of two different files are never spliced into one bottle. A transfer that drops, stalls (no
// bytes for 30 s) or meets a busy server is tried again after a growing pause, resuming under the same
// rules; the job record carries a "retry" line while it waits.
#include "downloads.h"
#include "core/text.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
#include "cellar/paths.h"

namespace cuvara {

const char * const badLinkMessage = "paste an https:// link to a .gguf file";

namespace {

using Clock = std::chrono::steady_clock;

const char * const userAgent = "Cuvara/1.3 (Linux)";
const char * const notGgufMessage = "that link is not a GGUF file";
constexpr long copyBlock = 1 << 20;                   // bytes handed over by libcurl per write, at most
constexpr auto progressEvery = std::chrono::milliseconds(400);
constexpr size_t errorKeep = 300;                     // bytes of an error text kept in the job record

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

bool endsWith(const std::string & s, const std::string & tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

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

bool headerIs(const std::string & line, const char * name, std::string & value) {
    size_t n = strlen(name);
    if (line.size() <= n || line[n] != ':' || strncasecmp(line.c_str(), name, n) != 0) return false;
    value = trimBlanks(line.substr(n + 1));
    return true;
}

// ---- the ".part.origin" record: where the bytes of a ".part" file came from ----

struct PartOrigin {
    std::string url;
    std::string validator;  // a strong ETag, else Last-Modified; "" when the server gave neither
};

std::optional<PartOrigin> readOrigin(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    std::stringstream text;
    text << f.rdbuf();
    try {
        Json doc = Json::parse(text.str());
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

// ---- one GET of a download, fed by libcurl's callbacks ----

// The sink the body is copied into; reports progress on the job at most every 400 ms.
struct progressWriter {
    std::string id;
    int w = -1;                 // the open ".part" file
    int64_t done = 0;           // bytes in the file
    int64_t total = 0;          // expected final size; 0 while unknown
    int64_t st = 0;             // bytes already in the file when this attempt began
    Clock::time_point t0;
    std::optional<Clock::time_point> last;
    std::string path;           // for messages
    std::string error;          // the write failure that ended the copy

    // Writes the whole block; false (with `error`) when the file refuses it.
    bool write(const char * data, size_t n) {
        while (n > 0) {
            ssize_t k = ::write(w, data, n);
            if (k < 0) {
                if (errno == EINTR) continue;
                error = sysError("write", path, errno);
                return false;
            }
            data += k;
            n -= size_t(k);
            done += k;
        }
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

struct Attempt {
    Attempt(std::string i, Context c, std::string l) : id(std::move(i)), ctx(std::move(c)), link(std::move(l)) {}
    std::string id;
    Context ctx;
    std::string link;
    std::string partPath, originPath;
    int64_t offset = 0;  // the resume offset asked for with Range; 0 for a fresh download
    std::string ifRange; // the validator the ".part" file was fetched under, sent with Range

    // the latest response's head (reset on every status line: redirects and interim answers come first)
    std::string status;  // "404 Not Found"
    std::string etag, lastModified, contentRange;

    bool started = false;   // the body's handling has been decided
    bool fresh = false;     // the body starts the file, so it must begin with "GGUF"
    bool checked = false;   // the "GGUF" bytes have been seen
    bool complete = false;  // the ".part" file already held every byte (416 for its own size)
    bool removePart = false;
    bool transient = false; // the server may well answer next time (busy, overloaded, timed out)
    std::string failure;    // why this attempt stopped the transfer itself
    std::string head;       // first bytes of a fresh body, held until four are known
    progressWriter pw;

    // Called once the final response's head is complete. False stops the transfer.
    bool begin(CURL * h) {
        started = true;
        long code = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        if (code == 416 && offset > 0 && contentRange == "bytes */" + std::to_string(offset)) {
            // The server confirmed (If-Range held) that the file is exactly as long as the ".part".
            complete = true;
            return false;
        }
        if (code >= 400) {
            failure = "server said " + status;
            transient = code >= 500 || code == 408 || code == 429;
            return false;
        }
        bool append = code == 206 && offset > 0;
        int64_t start = append ? offset : 0;
        if (!append) unlink(originPath.c_str());  // the old record no longer describes the file
        int fd = open(partPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
        if (fd < 0) {
            failure = sysError("open", partPath, errno);
            return false;
        }
        if (!append) {
            // Without its record the ".part" could never be resumed safely: stop rather than keep one.
            bool strongTag = !etag.empty() && etag.rfind("W/", 0) != 0;
            std::string err = writeOrigin(originPath, {link, strongTag ? etag : lastModified});
            if (!err.empty()) {
                close(fd);
                failure = err;
                removePart = true;
                return false;
            }
        }
        fresh = start == 0;
        curl_off_t length = -1;
        curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        pw.id = id;
        pw.path = partPath;
        pw.w = fd;
        pw.done = start;
        pw.st = start;
        pw.total = length > 0 ? start + int64_t(length) : 0;
        pw.t0 = Clock::now();
        return true;
    }

    bool body(CURL * h, const char * data, size_t n) {
        if (ctx.done()) return false;
        if (!started && !begin(h)) return false;
        passFaultPoint("download-body");
        if (fresh && !checked) {
            head.append(data, n);
            if (head.size() < 4) return true;
            if (head.compare(0, 4, "GGUF") != 0) {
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

    void header(const std::string & line) {
        if (line.rfind("HTTP/", 0) == 0) {
            etag.clear();
            lastModified.clear();
            contentRange.clear();
            std::string rest = trimBlanks(line.substr(std::min(line.size(), line.find(' '))));
            long code = strtol(rest.c_str(), nullptr, 10);
            status = rest.find(' ') == std::string::npos ? trimBlanks(rest + " " + reasonPhrase(code)) : rest;
            return;
        }
        std::string v;
        if (headerIs(line, "ETag", v)) etag = v;
        else if (headerIs(line, "Last-Modified", v)) lastModified = v;
        else if (headerIs(line, "Content-Range", v)) contentRange = v;
    }
};

// libcurl's callbacks are called from C: nothing may be thrown through them. A failure inside one is kept
// as the attempt's failure and ends the transfer by the callback's answer.
void keepFailure(Attempt & a) {
    try {
        throw;
    } catch (const std::exception & e) {
        a.failure = e.what();
    } catch (...) {
        a.failure = "the download stopped on an unexpected failure";
    }
    if (a.failure.empty()) a.failure = "the download stopped on an unexpected failure";
}

size_t onHeader(char * data, size_t size, size_t n, void * user) {
    auto * a = static_cast<Attempt *>(user);
    try {
        a->header(std::string(data, size * n));
        return size * n;
    } catch (...) {
        keepFailure(*a);
        return 0;  // any other count ends the transfer
    }
}

struct WriteTarget {
    Attempt * a;
    CURL * h;
};

size_t onBody(char * data, size_t size, size_t n, void * user) {
    auto * t = static_cast<WriteTarget *>(user);
    try {
        return t->a->body(t->h, data, size * n) ? size * n : 0;  // any other count ends the transfer
    } catch (...) {
        keepFailure(*t->a);
        return 0;
    }
}

int onTick(void * user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto * a = static_cast<Attempt *>(user);
    try {
        return a->ctx.done() ? 1 : 0;  // non-zero aborts the transfer
    } catch (...) {
        keepFailure(*a);
        return 1;
    }
}

struct CurlFree {
    void operator()(CURL * h) const { curl_easy_cleanup(h); }
};
struct SlistFree {
    void operator()(curl_slist * l) const { curl_slist_free_all(l); }
};

// The ".part" file's descriptor, closed on every way out of a fetch.
struct PartFile {
    int & fd;
    ~PartFile() {
        if (fd >= 0) close(fd);
    }
};

// How one transfer ended. `retry`: it failed in a way that another try may get past (the connection
// dropped or stalled, the server was busy); the ".part" and its record are kept for that try.
struct Outcome {
    enum Kind { finished, failed, retry, cancelled } kind = failed;
    std::string error;
    int64_t done = 0, total = 0;
};

Outcome failedWith(std::string error, bool again = false) {
    return {again ? Outcome::retry : Outcome::failed, std::move(error), 0, 0};
}

// libcurl's results that say a transfer under way was let down by the network: the connection dropped or
// went quiet. (A server that cannot be reached at all is reported at once.)
bool droppedOrStalled(CURLcode rc) {
    switch (rc) {
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return true;
    default:
        return false;
    }
}

Outcome transfer(const std::string & id, const Context & ctx, const std::string & link, const std::string & finalPath);

void fetch(const std::string & id, const Context & ctx, const std::string & link) {
    std::string name = downloadFileName(link);
    NameTurn turn(name, ctx);
    if (!turn.held()) {
        push(id, {{"state", JobState::cancelled}});
        return;
    }

    mkdir(dataDir.c_str(), 0755);
    mkdir(cellarDir.c_str(), 0755);
    std::string finalPath = cellarDir + "/" + name;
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
    struct stat st {};
    if (stat(finalPath.c_str(), &st) == 0) {
        push(id, {{"state", JobState::done}, {"path", finalPath}});
        return;
    }

    for (size_t retries = 0;; ++retries) {
        Outcome o = transfer(id, ctx, link, finalPath);
        if (o.kind == Outcome::retry && retries < retryPauses.size() && !ctx.done()) {
            double pause = retryPauses[retries];
            char line[96];
            snprintf(line, sizeof line, "retrying in %g s, attempt %zu of %zu", pause, retries + 1, retryPauses.size());
            push(id, {{"retry", line}, {"retry_error", lastBytes(o.error, errorKeep)}, {"rate", 0}});
            if (ctx.sleepFor(std::chrono::milliseconds(int64_t(pause * 1000)))) o.kind = Outcome::cancelled;
            else {
                push(id, {{"retry", ""}});
                continue;
            }
        }
        if (ctx.done()) o.kind = Outcome::cancelled;
        switch (o.kind) {
        case Outcome::finished:
            push(id, {{"state", JobState::done}, {"done", o.done}, {"total", o.total}, {"path", finalPath}, {"retry", ""}});
            return;
        case Outcome::cancelled:
            push(id, {{"state", JobState::cancelled}, {"retry", ""}});
            return;
        default:
            push(id, {{"state", JobState::error}, {"error", lastBytes(o.error, errorKeep)}, {"retry", ""}});
            return;
        }
    }
}

// One try: a fresh download, or a resume of what this link left in the ".part" file.
Outcome transfer(const std::string & id, const Context & ctx, const std::string & link, const std::string & finalPath) {
    struct stat st {};
    Attempt a(id, ctx, link);
    a.partPath = finalPath + ".part";
    a.originPath = finalPath + ".part.origin";
    if (stat(a.partPath.c_str(), &st) == 0 && st.st_size > 0) {
        // Resume only what this very link left behind, and only with a validator the server can check.
        auto origin = readOrigin(a.originPath);
        if (origin && origin->url == link && !origin->validator.empty()) {
            a.offset = st.st_size;
            a.ifRange = origin->validator;
        }
    }

    PartFile part{a.pw.w};
    std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
    CURL * h = handle.get();
    if (!h) return failedWith("out of memory");
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::unique_ptr<curl_slist, SlistFree> headers;
    auto addHeader = [&headers](const std::string & line) {
        curl_slist * list = curl_slist_append(headers.get(), line.c_str());  // null leaves the list as it was
        if (!list) return false;
        (void) headers.release();
        headers.reset(list);
        return true;
    };
    if (a.offset > 0 && !(addHeader("Range: bytes=" + std::to_string(a.offset) + "-") &&
                          addHeader("If-Range: " + a.ifRange)))
        return failedWith("out of memory");
    WriteTarget target{&a, h};
    curl_easy_setopt(h, CURLOPT_URL, link.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caBundle.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caBundle.c_str());
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, copyBlock);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    // a connection that goes quiet (a machine gone, a router that forgot it) ends instead of hanging
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stallSecs);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &a);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &target);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onTick);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &a);

    CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_OK && !a.started) a.begin(h);  // a response without a body
    if (rc == CURLE_OK && a.fresh && !a.checked && a.failure.empty()) {
        a.failure = notGgufMessage;  // a body shorter than the four magic bytes
        a.removePart = true;
    }
    std::string curlMessage = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    handle.reset();
    headers.reset();
    if (a.pw.w >= 0) {
        // Flushed before it is renamed and announced as done: a power cut never leaves a hollow bottle.
        if (rc == CURLE_OK && a.failure.empty() && a.pw.error.empty()) a.pw.error = syncFile(a.pw.w, a.partPath);
        if (close(a.pw.w) != 0 && a.failure.empty() && a.pw.error.empty())
            a.pw.error = sysError("close", a.partPath, errno);
        a.pw.w = -1;
    }

    if (!a.failure.empty()) {
        if (a.removePart) {
            unlink(a.partPath.c_str());
            unlink(a.originPath.c_str());
        }
        return failedWith(a.failure, a.transient);
    }
    if (ctx.done()) return {Outcome::cancelled, "", 0, 0};
    if (!a.pw.error.empty()) return failedWith(a.pw.error);
    if (rc != CURLE_OK && !a.complete) {
        if (rc == CURLE_OPERATION_TIMEDOUT) curlMessage = "no data for " + std::to_string(stallSecs) + " s";
        return failedWith(curlMessage, droppedOrStalled(rc));
    }
    if (a.complete) {
        // Whole already, but written by an earlier attempt that never flushed it.
        int fd = open(a.partPath.c_str(), O_RDONLY | O_CLOEXEC);
        std::string err = fd < 0 ? sysError("open", a.partPath, errno) : syncFile(fd, a.partPath);
        if (fd >= 0) close(fd);
        if (!err.empty()) return failedWith(err);
    }
    int64_t done = a.complete ? a.offset : a.pw.done;
    int64_t total = a.complete || a.pw.total == 0 ? done : a.pw.total;
    if (rename(a.partPath.c_str(), finalPath.c_str()) != 0) return failedWith(sysError("rename", a.partPath, errno));
    unlink(a.originPath.c_str());
    if (std::string err = syncFolderOf(finalPath); !err.empty()) return failedWith(err);
    return {Outcome::finished, "", done, total};
}

}  // namespace

std::optional<std::string> downloadLink(const std::string & url) {
    std::string link = trimBlanks(url);
    if (link.size() <= 8 || link.compare(0, 8, "https://") != 0) return std::nullopt;
    for (char c : link)
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') return std::nullopt;
    size_t blob = link.find("/blob/");
    if (link.find(hubHost() + "/") != std::string::npos && blob != std::string::npos)
        link.replace(blob, 6, "/resolve/");
    return link;
}

std::string downloadFileName(const std::string & link) {
    std::string name = link.substr(link.rfind('/') + 1);
    name = name.substr(0, name.find('?'));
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
    curl_global_init(CURL_GLOBAL_DEFAULT);  // once, before any task starts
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
