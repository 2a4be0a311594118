// The life of one llama-server process. The watcher is the only code that marks a server exited and sets
// its verdict; the launcher alone decides what the engine state makes of it.
#include "server_process.h"

#include <algorithm>
#include <cstring>

#include "core/logtail.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/threads.h"
#include "spread.h"

namespace cuvara {

const char * const engineStoppedMessage = "the engine stopped unexpectedly";

namespace {

constexpr size_t failureTailBytes = 8000;
constexpr auto stopGrace = std::chrono::seconds(5);
constexpr auto endWait = std::chrono::seconds(3);      // for a cut reading's server to be seen exiting

}  // namespace

bool ServerProcess::hasExited() {
    std::lock_guard<std::mutex> lock(mutex_);
    return exited_;
}

bool ServerProcess::waitExit(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return exited_; });
}

void ServerProcess::stop() {
    if (hasExited()) return;
    stopping = true;
    child->kill();
    if (!waitExit(stopGrace)) child->kill();
}

void ServerProcess::markExited() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        exited_ = true;
    }
    changed_.notify_all();
}

void ServerProcess::setVerdict(std::string text) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        verdict_ = std::move(text);
    }
    changed_.notify_all();
}

std::optional<std::string> ServerProcess::waitVerdict(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return verdict_.has_value(); });
    return verdict_;
}

std::string startServerProcess(int glass, const std::vector<std::string> & args, int port, std::vector<WorkerAddress> workers,
                               std::function<void(const std::shared_ptr<ServerProcess> &)> endedOnItsOwn,
                               std::shared_ptr<ServerProcess> & started) {
    std::string log = engineLogPath(glass);
    std::string openError;
    platform::Handle logFile = platform::openChildOutput(log, openError);
    if (logFile == platform::noHandle) return openError;

    auto server = std::make_shared<ServerProcess>();
    server->glass = glass;
    server->port = port;
    server->workers = std::move(workers);
    server->apiKey = randomToken();
    if (server->apiKey.empty()) {
        platform::closeChildHandle(logFile);
        return "cannot make an API key for the engine";
    }
    Command cmd = command(Context::background(), programPath("llama-server"), args);
    cmd.out = Output::file;
    cmd.err = Output::file;
    cmd.file = logFile;
    // Through the environment, so that the key shows neither in the process list nor in the log.
    // An abort (a lost worker) would otherwise attach a debugger to print a backtrace nobody reads.
    cmd.env = {"LLAMA_API_KEY=" + server->apiKey, "GGML_NO_BACKTRACE=1"};
    Child::Started s = start(cmd);
    if (!s.child) {
        platform::closeChildHandle(logFile);
        return s.error;
    }
    adopt(s.child);
    server->child = s.child;

    auto logHandle = std::make_shared<std::atomic<platform::Handle>>(logFile);
    auto closeLog = [logHandle] {
        platform::closeChildHandle(logHandle->exchange(platform::noHandle));
    };
    auto ended = [server, endedOnItsOwn](std::string verdict) {
        server->markExited();
        server->setVerdict(std::move(verdict));
        if (!server->stopping) endedOnItsOwn(server);
    };
    spawnGuarded(
        "engine-watch",
        [server, closeLog, ended] {
            server->child->wait();
            closeLog();
            server->markExited();
            ended(server->stopping ? "" : lostWorkerVerdict(*server));
        },
        // A watcher that failed cannot see the end: the server is ended, so that nothing relies on a process
        // nobody watches, every waiter is let go, and a server that was not being stopped is reported.
        [server, closeLog, ended](const std::string &) {
            server->child->kill();
            closeLog();
            ended("");
        });
    started = server;
    return "";
}

ServerEnd serverEnd(const std::shared_ptr<ServerProcess> & server, std::string & why) {
    if (!server->waitExit(endWait)) return ServerEnd::running;
    if (server->stopping) return ServerEnd::stopped;
    if (!server->workers.empty()) {  // a spread server: the lost worker, the stall, or the end of its log
        std::optional<std::string> verdict = server->waitVerdict(verdictWait);
        why = verdict && !verdict->empty() ? *verdict : engineLogFailure(server->glass);
    } else {
        why = engineStoppedMessage;
    }
    return ServerEnd::died;
}

std::string bearer(const std::string & apiKey) { return "Bearer " + apiKey; }

std::string engineLogPath(int glass) { return dataDir + (glass == 2 ? "/engine-2.log" : "/engine.log"); }

std::string engineLogTail(int glass) { return readTail(engineLogPath(glass), failureTailBytes); }

std::string engineLogFailure(int glass) { return failureMessage(engineLogTail(glass)); }

std::string engineLogUnexpectedEnd(int glass) { return unexpectedEndMessage(engineLogTail(glass)); }

std::string unexpectedEndMessage(const std::string & logTail) {
    std::string head = engineStoppedMessage;
    std::string tail = logTail;
    tail.erase(std::remove(tail.begin(), tail.end(), '\r'), tail.end());
    tail = trimBlanks(tail);
    size_t from = 0, end = tail.size();  // the kept lines start at `from`
    for (int lines = 0; lines < unexpectedEndLines; ++lines) {
        size_t nl = end == 0 ? std::string::npos : tail.rfind('\n', end - 1);
        if (nl == std::string::npos) {
            from = 0;
            break;
        }
        from = nl + 1;
        end = nl;
    }
    tail = trimBlanks(tail.substr(from));
    if (tail.empty()) return head;
    head += ": ";
    return head + lastBytes(tail, engineErrorBytes - head.size());
}

std::string failureMessage(const std::string & logTail) {
    std::string tail = trimBlanks(logTail);
    if (tail.empty()) return "engine exited";
    std::vector<std::string> lines;
    size_t from = 0;
    for (;;) {
        size_t nl = tail.find('\n', from);
        lines.push_back(tail.substr(from, nl == std::string::npos ? std::string::npos : nl - from));
        if (nl == std::string::npos) break;
        from = nl + 1;
    }
    if (lines.size() > 6) lines.erase(lines.begin(), lines.end() - 6);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string l = lower(*it);
        if (l.find("error") != std::string::npos || l.find("failed") != std::string::npos) return *it;
    }
    return lines.back();
}

}  // namespace cuvara
