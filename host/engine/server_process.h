// One llama-server process: its start on a fresh log with a fresh API key, the watcher that sees it end,
// the verdict on an end nobody asked for, and the sentences that end is told with. The launcher starts and
// stops servers through this file and keeps the engine state; the chat relay reads how its server ended.
#pragma once

#include "core/text.h"  // lastBytes, used with the failure messages

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "children.h"
#include "workers.h"

namespace cuvara {

// One started llama-server. Its watcher marks it exited once the process has ended and its log is closed,
// then sets its verdict.
struct ServerProcess {
    std::shared_ptr<Child> child;
    int glass = 1;       // which glass it fills (launcher.h): its log and its engine state
    int port = 0;
    std::string apiKey;  // sent as a bearer token on every request the host makes
    std::vector<WorkerAddress> workers;    // the machines holding a share of the model
    std::atomic<bool> stopping{false};     // the host itself is ending it (cork, a new load, shutdown)
    std::atomic<int> stalledAfter{0};      // seconds of silence after which a reply stopped it; 0 if not

    bool hasExited();
    bool waitExit(std::chrono::milliseconds limit);  // true once exited
    // Ends it as the host's own stop: kill, wait up to 5 s for its exit, kill again.
    void stop();

    void markExited();
    // Why the server ended without being asked to: the lost worker's sentence, or "" when no worker is to
    // blame (always "" for a server without workers or one the host stopped). Set once by the watcher after
    // the exit; waitVerdict gives none while it is not known.
    void setVerdict(std::string text);
    std::optional<std::string> waitVerdict(std::chrono::milliseconds limit);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool exited_ = false;
    std::optional<std::string> verdict_;
};

// Starts llama-server with `args` (the port among them) for `glass` on its truncated log (engineLogPath); the
// key travels in the environment, never in the arguments. Once the process ends and its verdict is set, `endedOnItsOwn` runs
// on the watcher's thread for a server the host did not stop. Returns the error of a start that failed.
std::string startServerProcess(int glass, const std::vector<std::string> & args, int port, std::vector<WorkerAddress> workers,
                               std::function<void(const std::shared_ptr<ServerProcess> &)> endedOnItsOwn,
                               std::shared_ptr<ServerProcess> & started);

// How long a reader waits for a server's verdict: the watcher's probe of the workers takes at most 2.5 s.
constexpr auto verdictWait = std::chrono::seconds(5);

// How a reading that ended early stands with its server: still running (the failure was the request's own),
// stopped by the host (cork, another bottle, shutdown), or ended by itself, with the sentence that says why
// (for a spread server the verdict, else engineStoppedMessage).
enum class ServerEnd { running, stopped, died };
ServerEnd serverEnd(const std::shared_ptr<ServerProcess> & server, std::string & why);

// The "Authorization" header value for a server's key.
std::string bearer(const std::string & apiKey);

// dataDir/engine.log for the first glass, dataDir/engine-2.log for the second.
std::string engineLogPath(int glass = 1);

// The lines at the end of a log that a failure's cause is looked for in.
constexpr size_t failureLines = 16;
// The message of a failed start, from the end of its log: the newest error line of the last failureLines that
// names a cause (not one of the engine's summaries, "failed to load model", "exiting due to..."), else its
// newest summary, else the last line, else "engine exited"; each without llama.cpp's time, level and
// function name. Not yet cut to engineErrorBytes.
std::string failureMessage(const std::string & logTail);
// The end of a glass's log (its last 8000 bytes): what its last server said before it ended.
std::string engineLogTail(int glass = 1);
// failureMessage of the end of a glass's log: why its last server ended.
std::string engineLogFailure(int glass = 1);
// An engine error is kept to its last this many bytes.
constexpr size_t engineErrorBytes = 400;
// A server that ended without being asked to: the reply it was writing fails with this sentence alone.
extern const char * const engineStoppedMessage;
// The engine's error then: engineStoppedMessage, followed by ": " and the cause failureMessage would name
// when the end of its log has an error line (cut from its start to fit engineErrorBytes); the sentence alone
// otherwise (a process killed from outside says nothing in its log, and its ordinary lines tell no cause).
std::string unexpectedEndMessage(const std::string & logTail);
// unexpectedEndMessage of the end of a glass's log.
std::string engineLogUnexpectedEnd(int glass = 1);

}  // namespace cuvara
