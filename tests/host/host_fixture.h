// Starts the real `cuvara` binary headless with a throw-away HOME and talks HTTP to it.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testkit.h"

namespace hosttest {

using nlohmann::json;

using Env = std::map<std::string, std::string>;

// Whether these suites drive the Windows host: CUVARA_TEST_WINDOWS_HOST names Cuvara.exe, run under Wine with
// CUVARA_TEST_WINE_RUN (tests/windows/wine-run.sh) in the prefix CUVARA_TEST_WINE_PREFIX. Its home is the
// throw-away one (CUVARA_TEST_HOME), seen from Windows on drive Z:.
bool windowsHost();
// A path of this machine as the host names it towards the page ("/" separators; "Z:" in front for the Windows
// host), and back.
std::string hostPath(const std::string & local);
std::string localPath(const std::string & fromHost);

class Host {
public:
    // Extra environment over HOME, CUVARA_NO_WINDOW=1 and CUVARA_TEST_HOOKS=1 (an empty value unsets).
    // `linuxHost`: the Linux `cuvara` even when these suites drive the Windows host.
    explicit Host(std::map<std::string, std::string> env = {}, bool headless = true, bool linuxHost = false);
    ~Host() = default;

    // The throw-away home: a folder whose name is not ASCII, so every suite passes names the system must
    // take as UTF-8 (Linux) or UTF-16 (Windows).
    const std::string & home() const { return homePath_; }
    int port() const { return port_; }
    const std::string & token() const { return token_; }
    const std::string & address() const { return address_; }
    testkit::Child & process() { return *child_; }

    // POST /api/call with the host's token; the parsed reply.
    json call(const std::string & method, const json & args = json::object());
    // A raw request: status and body.
    httplib::Result post(const std::string & body, const std::string * token = nullptr);
    httplib::Client client() const;

private:
    testkit::TempDir home_, logs_;
    std::string homePath_;
    std::unique_ptr<testkit::Child> child_;
    int port_ = 0;
    std::string token_, address_;
};

// An event stream read from a plain socket on a thread of its own (the bytes are chunked; payload lines
// are never split across chunks, so the "data:" lines are read straight from the wire). With `stall`, the reader stops reading after ": hi" until
// resume() is called, so the host's writes to it back up.
class Stream {
public:
    Stream(int port, const std::string & token, bool stall = false);
    ~Stream();
    bool waitHello(std::chrono::milliseconds limit);
    // Waits until `n` events have arrived; false on time-out.
    bool waitEvents(size_t n, std::chrono::milliseconds limit);
    std::vector<json> events();
    std::string raw();
    void resume();
    void close();

private:
    std::mutex mutex_;
    std::vector<json> events_;
    std::string raw_;
    testkit::SseLines lines_;
    std::atomic<bool> stalled_, hello_{false};
    int sock_ = -1;
    std::thread thread_;
};

// Polls the stream until an event from index `from` on matches; its index, or none at the limit.
std::optional<size_t> waitEvent(Stream & s, size_t from, const std::function<bool(const json &)> & match,
                                std::chrono::milliseconds limit = std::chrono::seconds(120));
// Matchers for waitEvent: an engine state, the end of a chat turn.
std::function<bool(const json &)> engineEvent(const std::string & state);
std::function<bool(const json &)> doneOf(const std::string & id);
// A chat request's messages: one user turn.
json messages(const std::string & text);

// Alive and not a zombie.
bool processAlive(int pid);
// Waits until `pid` has ended (or is a zombie); false at the limit.
bool waitGone(int pid, std::chrono::milliseconds limit);
// The live processes whose parent is `parent` and whose name (as the kernel keeps it, 15 bytes at most) is
// one of `names`.
std::vector<int> childrenNamed(int parent, const std::vector<std::string> & names);
// The live processes whose name is one of `names` and whose command line holds `piece`. Wine runs each Windows
// process as a Linux process named after its program ("llama-server.exe" is kept as "llama-server.ex") with the
// Windows command line, but not as a child of the Windows process that started it: a piece of the command line
// (a path in a test's own folder) tells whose it is.
std::vector<int> processesNamed(const std::vector<std::string> & names, const std::string & piece);

}  // namespace hosttest
