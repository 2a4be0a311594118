// The worker mode. ggml-rpc-server has traps that this supervisor covers: it buffers its banner, so the
// worker says it listens only once a hello exchange has succeeded; it exits with status 0 when it cannot
// bind, so the address is tried first and a child that never answered is a failed start, not one to
// restart; and it serves one client at a time, which is the host's concern when it probes workers.
// A child that dies after it answered is started again after a pause that grows while it keeps dying.
#include "worker_mode.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "children.h"
#include "core/ports.h"
#include "core/threads.h"
#include "launcher.h"
#include "lifecycle.h"
#include "paths.h"
#include "platform.h"
#include "workers.h"

namespace cuvara {

namespace {

using namespace std::chrono_literals;

constexpr const char * defaultListen = "127.0.0.1:50052";
constexpr auto answerLimit = 120s;        // for the engine to load its backends and answer a first hello
constexpr auto firstPause = 1s, longestPause = 30s;
constexpr auto steadyRun = 60s;           // a child that ran this long starts the pauses afresh

const char * const usage = "usage: cuvara --worker [--listen ADDR:PORT] [--threads N]\n";

std::atomic<bool> quitting{false};

std::string envOr(const char * name, const std::string & fallback) {
    const char * v = getenv(name);
    return v && *v ? v : fallback;
}

struct Running {
    std::shared_ptr<Child> child;
    std::thread errors;            // copies the child's standard error to ours
    std::shared_ptr<std::string> lastLine;
    std::shared_ptr<std::mutex> lineLock;
    std::thread waiter;            // reaps the child and records how it ended
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Exit> exit = std::make_shared<Exit>();

    Exit finish() {
        waiter.join();
        errors.join();
        return *exit;
    }
};

Running startEngine(const std::string & program, const WorkerAddress & at, int threads, const std::string & cache) {
    std::vector<std::string> args = {"-H", at.host, "-p", std::to_string(at.port), "-c"};
    if (threads > 0) args.insert(args.end(), {"-t", std::to_string(threads)});
    Command cmd = command(Context::background(), program, args);
    cmd.out = Output::discard;  // its banner is buffered and its client notices say nothing we need
    cmd.err = Output::pipe;
    cmd.env = {"LLAMA_CACHE=" + cache, "GGML_NO_BACKTRACE=1"};  // the tensor cache goes to <cache>/rpc
    Running r;
    r.lastLine = std::make_shared<std::string>();
    r.lineLock = std::make_shared<std::mutex>();
    Child::Started s = start(cmd);
    if (!s.child) {
        *r.lastLine = s.error;
        return r;
    }
    adopt(s.child);
    r.child = s.child;
    r.waiter = std::thread([child = s.child, ended = r.ended, exit = r.exit] {
        // a waiter that fails still lets the supervisor go on as if the child had ended
        guarded("worker-wait", [&] { *exit = child->wait(); }, [&](const std::string &) { child->kill(); });
        *ended = true;
    });
    r.errors = std::thread([child = s.child, last = r.lastLine, lock = r.lineLock] {
        guarded("worker-errors", [&] {
            std::string pending, line;
            while (readLine(child->errPipe(), pending, line)) {
                fprintf(stderr, "%s\n", line.c_str());
                if (line.find_first_not_of(" \t\r!") == std::string::npos) continue;
                std::lock_guard<std::mutex> g(*lock);
                *last = line;
            }
        });
    });
    return r;
}

// Waits until the engine answers a hello; false when it ended first or took too long.
bool waitAnswering(const Running & r, const WorkerAddress & at) {
    WorkerAddress local = at;
    if (local.host == "0.0.0.0") local.host = "127.0.0.1";
    auto end = std::chrono::steady_clock::now() + answerLimit;
    while (std::chrono::steady_clock::now() < end && !quitting) {
        if (probeWorker(local, 1000ms).answered) return true;
        if (*r.ended) return false;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

}  // namespace

std::string workerCacheFolder() {
    return envOr("XDG_CACHE_HOME", envOr("HOME", homeDir) + "/.cache") + "/Cuvara";
}

int runWorker(const std::vector<std::string> & args) {
    std::string listen = defaultListen;
    int threads = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--listen" && i + 1 < args.size()) {
            listen = args[++i];
        } else if (args[i] == "--threads" && i + 1 < args.size()) {
            char * end = nullptr;
            long n = strtol(args[i + 1].c_str(), &end, 10);
            if (!*args[i + 1].c_str() || *end || n < 1 || n > 256) {
                fprintf(stderr, "cuvara: --threads takes a number from 1 to 256\n%s", usage);
                return 2;
            }
            threads = static_cast<int>(n);
            ++i;
        } else {
            fprintf(stderr, "cuvara: unknown worker argument \"%s\"\n%s", args[i].c_str(), usage);
            return 2;
        }
    }
    std::optional<WorkerAddress> at = parseWorkerAddress(listen);
    if (!at || !platform::isIpv4(at->host)) {
        fprintf(stderr, "cuvara: --listen takes an IPv4 address and a port, such as 0.0.0.0:50052\n%s", usage);
        return 2;
    }
    std::string program = programPath("ggml-rpc-server");
    if (access(program.c_str(), X_OK) != 0) {
        fprintf(stderr, "cuvara: %s\n", engineMissingMessage);
        return 1;
    }
    if (at->host != "127.0.0.1")
        fprintf(stderr,
                "warning: a Cuvara worker has no password. Anyone who can reach %s can use this machine's memory "
                "and processors: make sure only your own machines can reach it.\n",
                at->text().c_str());
    // Bound once first, the way the engine will: it exits with status 0 when it cannot bind.
    if (int error = bindError(at->host, at->port)) {
        fprintf(stderr, "cuvara: cannot listen on %s: %s\n", at->text().c_str(), platform::socketErrorText(error).c_str());
        return 1;
    }
    std::string cache = workerCacheFolder();
    std::error_code ec;
    std::filesystem::create_directories(cache, ec);

    // A quit request (taken by main's set-up for every thread) ends the worker and its engine.
    std::thread([] {
        platform::waitForQuit();
        quitting = true;
        endProcess(0);
    }).detach();

    auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(firstPause);
    bool announced = false;
    for (;;) {
        Running r = startEngine(program, *at, threads, cache);
        if (!r.child) {
            fprintf(stderr, "cuvara: %s\n", r.lastLine->c_str());
            return 1;
        }
        auto began = std::chrono::steady_clock::now();
        if (!waitAnswering(r, *at)) {
            r.child->kill();
            Exit e = r.finish();
            std::lock_guard<std::mutex> g(*r.lineLock);
            fprintf(stderr, "cuvara: the worker engine did not start on %s (%s)%s%s\n", at->text().c_str(),
                    e.describe().c_str(), r.lastLine->empty() ? "" : ": ", r.lastLine->c_str());
            return 1;
        }
        if (!announced) {
            printf("Cuvara worker listening on %s\n", at->text().c_str());
            fflush(stdout);
            announced = true;
        } else {
            fprintf(stderr, "cuvara: worker engine running again on %s\n", at->text().c_str());
        }
        Exit e = r.finish();
        if (quitting) return 0;
        if (std::chrono::steady_clock::now() - began >= steadyRun)
            pause = std::chrono::duration_cast<std::chrono::milliseconds>(firstPause);
        fprintf(stderr, "cuvara: the worker engine ended (%s); starting it again in %lld s\n", e.describe().c_str(),
                static_cast<long long>(pause.count() / 1000));
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::duration_cast<std::chrono::milliseconds>(longestPause));
    }
}

}  // namespace cuvara
