/*
 * Launches a host process with a home of its own, learns the address, port and token from the line
 * it prints, and lets tests talk to it by JSON calls over HTTP or by an event stream on a plain
 * socket. The Host constructor blocks until that line appears or the wait ends, so the port and
 * token can be used as soon as it returns with a port above 0. A Stream fills its buffers from a
 * reader thread under one mutex, and the waiting functions poll them. The helpers at the end find
 * and watch processes through /proc.
 */
#include "host_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

namespace hosttest {

namespace {

// A variable that is set but empty counts as unset, so an empty CUVARA_TEST_WINDOWS_HOST selects
// the Linux host.
std::string envOr(const char * name, const std::string & otherwise = "") {
    const char * v = getenv(name);
    return v && *v ? v : otherwise;
}

// A path of this machine as Windows programs under Wine see it: drive Z: is the root, a backslash separates.
std::string windowsPath(const std::string & local) {
    std::string p = "Z:" + local;
    std::replace(p.begin(), p.end(), '/', '\\');
    return p;
}

}  // namespace

bool windowsHost() { return !envOr("CUVARA_TEST_WINDOWS_HOST").empty(); }

std::string hostPath(const std::string & local) { return windowsHost() ? "Z:" + local : local; }

// Undoes both spellings of a drive Z: path: "Z:\tmp\a" and "z:/tmp/a" become "/tmp/a". Other
// paths, and every path when the Linux host is driven, come back unchanged.
std::string localPath(const std::string & fromHost) {
    if (windowsHost() && fromHost.size() >= 2 && (fromHost[0] == 'Z' || fromHost[0] == 'z') && fromHost[1] == ':') {
        std::string p = fromHost.substr(2);
        std::replace(p.begin(), p.end(), '\\', '/');
        return p;
    }
    return fromHost;
}

// homePath_ is built from home_, which works because home_ is declared before it. child_ is
// declared after the temporary folders and so is destroyed before them.
Host::Host(std::map<std::string, std::string> env, bool headless, bool linuxHost)
    : homePath_(home_ / "Résumé 模型") {
    bool windows = windowsHost() && !linuxHost;
    std::filesystem::create_directory(homePath_);
    std::map<std::string, std::string> all = {{"HOME", homePath_}, {"CUVARA_TEST_HOOKS", "1"},
                                              {"XDG_DATA_HOME", homePath_ + "/.local/share"}};
    std::vector<std::string> argv = {testkit::build_dir() + "/cuvara"};
    if (headless) all["CUVARA_NO_WINDOW"] = "1";
    // The caller's entries go in last so that they override the defaults. This must happen before
    // the Windows branch, which translates whatever HOME ended up in the map; home() still names
    // the fixture's own folder.
    for (auto & [k, v] : env) all[k] = v;
    if (windows) {
        all["CUVARA_TEST_HOME"] = windowsPath(all["HOME"]);
        argv = {envOr("CUVARA_TEST_WINE_RUN"), envOr("CUVARA_TEST_WINE_PREFIX"), envOr("CUVARA_TEST_WINDOWS_HOST")};
    }
    std::string out = logs_ / "out";
    child_ = std::make_unique<testkit::Child>(argv, all, out, logs_ / "err");
    // The line end is part of the pattern, so a line caught half written does not match and cannot
    // yield a shortened token. The optional \r accepts Windows line ends.
    static const std::regex line(R"(Cuvara is serving at (http://127\.0\.0\.1:(\d+)/apps/cuvara/index\.html\?t=([0-9a-f]+))\r?\n)");
    // until the line is printed, or the host has ended without it
    testkit::wait_for([&] {
        std::string text = testkit::read_file(out);
        std::smatch m;
        // Returning true for a child that has ended stops the wait early; port_ then stays 0,
        // which marks the failed start below.
        if (!std::regex_search(text, m, line)) return !child_->running();
        address_ = m[1];
        port_ = std::stoi(m[2]);
        token_ = m[3];
        return true;
    }, std::chrono::seconds(windows ? 120 : 30));
    if (port_ > 0) return;
    // This records a failure without throwing, so the object still gets built; tests check port()
    // before they go on.
    ADD_FAILURE() << "host did not start: " << testkit::read_file(out) << testkit::read_file(logs_ / "err");
}

httplib::Client Host::client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    return c;
}

httplib::Result Host::post(const std::string & body, const std::string * token) {
    httplib::Headers h;
    // A null pointer means the host's own token, while a pointer to an empty string sends an empty
    // one.
    h.emplace("X-Cuvara", token ? *token : token_);
    return client().Post("/api/call", h, body, "application/json");
}

// Transport errors and statuses other than 200 are turned into the shape {"ok": false, "error":
// ...}, so callers check one form of reply. A 200 body that is not JSON makes json::parse throw.
json Host::call(const std::string & method, const json & args) {
    auto r = post(json{{"method", method}, {"args", args}}.dump());
    if (!r) {
        // a host that has ended says why in its own output, which a failing test then shows
        std::string why = "http failure: " + httplib::to_string(r.error());
        if (!child_->running())
            why += "; the host has ended; its output: " + testkit::read_file(logs_ / "out") + testkit::read_file(logs_ / "err");
        return json{{"ok", false}, {"error", why}};
    }
    if (r->status != 200) return json{{"ok", false}, {"error", "http status " + std::to_string(r->status)}};
    return json::parse(r->body);
}

Stream::Stream(int port, const std::string & token, bool stall) : stalled_(stall) {
    sock_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (stall) {  // before connecting: a buffer shrunk later stalls TCP in retransmission back-off
        int small = 4096;  // keep the kernel's buffering small so that the host's writes back up soon
        setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    if (connect(sock_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ADD_FAILURE() << "cannot connect to the host";
        // The reader thread has not been started here, so later waits run to their limit and
        // close() finds nothing to join.
        return;
    }
    std::string req = "GET /api/events?t=";
    req += token;
    req += " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(sock_, req.data(), req.size(), MSG_NOSIGNAL) < 0) ADD_FAILURE() << "cannot send";
    thread_ = std::thread([this] {
        char buf[65536];
        for (;;) {
            while (stalled_ && hello_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ssize_t n = recv(sock_, buf, sizeof buf, 0);
            // Zero means the peer ended the stream or close() shut the socket down, negative is an
            // error; either way the thread ends.
            if (n <= 0) return;
            std::lock_guard<std::mutex> lock(mutex_);
            raw_.append(buf, static_cast<size_t>(n));
            // Searches all the bytes so far, not just the new ones, because the greeting may be
            // split over two reads.
            if (raw_.find(": hi\n\n") != std::string::npos) hello_ = true;
            lines_.feed(buf, static_cast<size_t>(n), [&](const std::string & payload) {
                events_.push_back(json::parse(payload));
            });
        }
    });
}

Stream::~Stream() {
    close();
    // The descriptor is released only after close() has joined the reader, so its number cannot be
    // reused while recv still works on it.
    if (sock_ >= 0) ::close(sock_);
}

// The order matters: clearing stalled_ frees a reader sleeping in the stall loop, shutdown wakes
// one blocked in recv, and only then can the join finish. A second call is harmless, since the
// thread is no longer joinable.
void Stream::close() {
    stalled_ = false;
    if (sock_ >= 0) shutdown(sock_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
}

bool Stream::waitHello(std::chrono::milliseconds limit) {
    return testkit::wait_for([&] { return hello_.load(); }, limit, std::chrono::milliseconds(5));
}

bool Stream::waitEvents(size_t n, std::chrono::milliseconds limit) {
    return testkit::wait_for([&] {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_.size() >= n;
    }, limit, std::chrono::milliseconds(5));
}

// Returns a copy, so the caller can walk it while the reader thread keeps appending.
std::vector<json> Stream::events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::string Stream::raw() {
    std::lock_guard<std::mutex> lock(mutex_);
    return raw_;
}

void Stream::resume() { stalled_ = false; }

// Events are only appended, so an index stays valid; pass the returned index plus one to look for
// the next match.
std::optional<size_t> waitEvent(Stream & s, size_t from, const std::function<bool(const json &)> & match,
                                std::chrono::milliseconds limit) {
    std::optional<size_t> found;
    testkit::wait_for([&] {
        auto events = s.events();
        for (size_t i = from; i < events.size() && !found; ++i)
            if (match(events[i])) found = i;
        return found.has_value();
    }, limit);
    return found;
}

std::function<bool(const json &)> engineEvent(const std::string & state) {
    // The name is compared first, so "detail" is looked up only in events of that name; operator[]
    // on a const object requires the key to exist. The state is captured by value because the
    // matcher outlives this call.
    return [state](const json & e) { return e["name"] == "cuvara-engine" && e["detail"]["state"] == state; };
}

std::function<bool(const json &)> doneOf(const std::string & id) {
    return [id](const json & e) { return e["name"] == "cuvara-done" && e["detail"]["id"] == id; };
}

json messages(const std::string & text) { return json::array({{{"role", "user"}, {"content", text}}}); }

namespace {

// A process's /proc stat line split at its name: the name, and what follows it ("" when there is none).
bool statOf(int pid, std::string & name, std::string & rest) {
    std::string stat = testkit::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The name may itself hold parentheses, so it ends at the last one: "12 (a) b) S 1" gives the
    // name "a) b" and the rest " S 1".
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    name = stat.substr(open + 1, close - open - 1);
    rest = stat.substr(close + 1);
    return true;
}

}  // namespace

bool processAlive(int pid) {
    std::string name, rest;
    // rest[0] is the space after the name and rest[1] the state letter. A process without a
    // readable stat line counts as gone.
    return statOf(pid, name, rest) && rest.size() > 1 && rest[1] != 'Z';
}

bool waitGone(int pid, std::chrono::milliseconds limit) {
    return testkit::wait_for([&] { return !processAlive(pid); }, limit);
}

std::vector<int> childrenNamed(int parent, const std::vector<std::string> & names) {
    std::vector<int> pids;
    DIR * d = opendir("/proc");
    while (dirent * e = d ? readdir(d) : nullptr) {
        // atoi gives 0 for entries such as "self", which the check on pid then skips.
        int pid = atoi(e->d_name);
        std::string name, rest;
        if (pid <= 0 || !statOf(pid, name, rest)) continue;
        if (std::find(names.begin(), names.end(), name) == names.end()) continue;
        int ppid = 0;
        char state = 0;
        // The two fields after the name are the state and the parent's pid: " S 1" reads as 'S'
        // and 1.
        if (sscanf(rest.c_str(), " %c %d", &state, &ppid) == 2 && ppid == parent && state != 'Z') pids.push_back(pid);
    }
    if (d) closedir(d);
    return pids;
}

std::vector<int> processesNamed(const std::vector<std::string> & names, const std::string & piece) {
    std::vector<int> pids;
    DIR * d = opendir("/proc");
    while (dirent * e = d ? readdir(d) : nullptr) {
        int pid = atoi(e->d_name);
        std::string name, rest;
        if (pid <= 0 || !statOf(pid, name, rest)) continue;
        if (std::find(names.begin(), names.end(), name) == names.end()) continue;
        std::string line = testkit::read_file("/proc/" + std::to_string(pid) + "/cmdline");
        // The kernel separates arguments with NUL bytes, so a piece that spans two arguments with
        // a space does not match. processAlive is asked here because statOf also accepts zombies.
        if (line.find(piece) != std::string::npos && processAlive(pid)) pids.push_back(pid);
    }
    if (d) closedir(d);
    return pids;
}

}  // namespace hosttest
