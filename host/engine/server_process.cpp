// The life of one llama-server process. The watcher is the only code that marks a server exited and sets
// its verdict; the launcher alone decides what the engine state makes of it.
#include "server_process.h"

#include <algorithm>
#include <cstring>

#include "core/logtail.h"
#include "core/paths.h"
#include "core/pattern.h"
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

namespace {

// What llama.cpp writes in front of a log line: its time and level ("0.00.297.100 E "), then the name of the
// function, with the component's short tag before it ("srv    load_model: ").
const Pattern & logStamp() {
    static const Pattern p(R"(^\d+\.\d+\.\d+\.\d+ ([A-Z]) +)");
    return p;
}
const Pattern & logFunction() {
    static const Pattern p(R"(^(?:[a-z]{2,5} +)?(?:main|[A-Za-z][A-Za-z0-9]*_[A-Za-z0-9_]*|operator\(\)): +)");
    return p;
}
// The lines that only say that something above them failed: the cause is further up.
const Pattern & wrapperLine() {
    static const Pattern p(
        R"((?i)exiting due to|failed to load model|failed to create[ _]context|failed to initiali[sz]e|cleaning up before exit)");
    return p;
}

struct LogLine {
    std::string text;  // without its stamp and function
    bool error = false;
};

// The last `count` lines of a log's end, blank ones left out, oldest first.
std::vector<LogLine> lastLogLines(const std::string & logTail, size_t count) {
    std::vector<LogLine> lines;
    size_t from = 0;
    while (from <= logTail.size()) {
        size_t nl = logTail.find('\n', from);
        std::string raw = logTail.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
        from = nl == std::string::npos ? logTail.size() + 1 : nl + 1;
        raw.erase(std::remove(raw.begin(), raw.end(), '\r'), raw.end());
        raw = trimBlanks(raw);
        if (raw.empty()) continue;
        LogLine l;
        std::vector<std::string> stamp = logStamp().match(raw);
        if (!stamp.empty()) {
            l.error = stamp[1] == "E";
            raw = raw.substr(stamp[0].size());
        }
        std::vector<std::string> fn = logFunction().match(raw);
        if (!fn.empty() && fn[0].size() < raw.size()) raw = raw.substr(fn[0].size());
        std::string low = lower(raw);
        l.error = l.error || low.find("error") != std::string::npos || low.find("failed") != std::string::npos;
        l.text = trimBlanks(raw);
        lines.push_back(std::move(l));
    }
    if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
    return lines;
}

// The line of a failure that names its cause: the newest error line that is not just a summary of one above
// it; a summary when there is nothing else; "" when no line looks like an error.
std::string causeOf(const std::vector<LogLine> & lines) {
    std::string summary;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (!it->error) continue;
        if (wrapperLine().match(it->text).empty()) return it->text;
        if (summary.empty()) summary = it->text;
    }
    return summary;
}

}  // namespace

std::string unexpectedEndMessage(const std::string & logTail) {
    std::string cause = causeOf(lastLogLines(logTail, failureLines));
    if (cause.empty()) return engineStoppedMessage;
    std::string head = std::string(engineStoppedMessage) + ": ";
    return head + lastBytes(cause, engineErrorBytes - head.size());
}

std::string failureMessage(const std::string & logTail) {
    std::vector<LogLine> lines = lastLogLines(logTail, failureLines);
    if (lines.empty()) return "engine exited";
    std::string cause = causeOf(lines);
    return cause.empty() ? lines.back().text : cause;
}

}  // namespace cuvara
