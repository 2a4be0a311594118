// Starting, waiting for and killing child programs; the adopted set.
#include "children.h"

#include <condition_variable>
#include <cstring>
#include <map>
#include <thread>
#include <utility>

#include "platform.h"

namespace cuvara {

namespace {

std::mutex adoptedLock;
// adopted children not yet reaped, by pid; the handles stay owned by their Child, which takes its entry
// out before it closes them
std::map<int, platform::Spawned> adoptedGroups;

std::mutex observerLock;
std::function<void(int)> reapObserverFn;  // guarded by observerLock

std::function<void(int)> reapObserver() {
    std::lock_guard<std::mutex> lock(observerLock);
    return reapObserverFn;
}

// The folder of a program's path, read with every separator the system takes; a root keeps its separator
// ("/", "C:\\"), since "C:" alone names the drive's current folder.
std::string folderOf(const std::string & path) {
    const std::string p = platform::pagePath(path);
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return "";
    std::string folder = p.substr(0, slash);
    if (!platform::isAbsolute(folder) && platform::isAbsolute(folder + "/")) folder += "/";
    return platform::systemPath(folder);
}

void closeHandle(platform::Handle & h) {
    platform::closeChildHandle(h);
    h = platform::noHandle;
}

}  // namespace

Command command(Context ctx, std::string program, std::vector<std::string> args) {
    Command c;
    c.ctx = std::move(ctx);
    c.program = std::move(program);
    c.args = std::move(args);
    c.dir = folderOf(c.program);
    return c;
}

std::string Exit::describe() const {
    if (killedBy == CancelReason::timedOut) return "killed: timed out";
    if (killedBy == CancelReason::cancelled) return "killed: cancelled";
    if (signal) return std::string("signal: ") + platform::signalName(signal);
    return "exit status " + std::to_string(code);
}

Child::Started start(const Command & cmd) {
    Child::Started r;
    platform::Pipe outPipe, errPipe;
    platform::SpawnSpec spec;
    spec.program = cmd.program;
    spec.args = cmd.args;
    spec.dir = cmd.dir;
    spec.env = cmd.env;
    auto cleanup = [&] {
        for (platform::Pipe * p : {&outPipe, &errPipe}) {
            closeHandle(p->read);
            closeHandle(p->write);
        }
    };
    std::string pipeError;
    if (cmd.out == Output::pipe) pipeError = platform::makePipe(outPipe);
    if (pipeError.empty() && cmd.err == Output::pipe) pipeError = platform::makePipe(errPipe);
    if (!pipeError.empty()) {
        cleanup();
        r.error = "cannot start " + cmd.program + ": " + pipeError;
        return r;
    }
    spec.out = cmd.out == Output::pipe ? outPipe.write : cmd.out == Output::file ? cmd.file : platform::noHandle;
    spec.err = cmd.err == Output::pipe ? errPipe.write
             : cmd.err == Output::file ? cmd.file
             : cmd.err == Output::toStdout ? spec.out : platform::noHandle;

    if (cmd.ctx.done()) {  // a context cancelled before the start never starts anything
        cleanup();
        r.error = "cannot start " + cmd.program + ": cancelled";
        return r;
    }
    platform::Spawned s = platform::spawn(spec);
    closeHandle(outPipe.write);
    closeHandle(errPipe.write);
    if (s.pid <= 0) {
        cleanup();
        r.error = s.error;
        return r;
    }
    std::shared_ptr<Child> child(new Child());
    child->ctx_ = cmd.ctx;
    child->proc_ = s;
    child->outPipe_ = outPipe.read;
    child->errPipe_ = errPipe.read;
    std::weak_ptr<Child> weak = child;
    child->cancelHandle_ = cmd.ctx.onCancel([weak] {
        if (auto c = weak.lock()) c->kill();
    });
    r.child = child;
    return r;
}

Child::~Child() {
    ctx_.forget(cancelHandle_);
    if (!waited_ && proc_.pid > 0) {
        // Nobody waited: end the child rather than leave a zombie or an orphan behind.
        kill();
        wait();
    }
    platform::releaseChild(proc_);
    closeHandle(outPipe_);
    closeHandle(errPipe_);
}

void Child::kill() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!reaped_) platform::killGroup(proc_);  // the unreaped leader keeps its pid and group id reserved
}

Exit Child::wait() {
    if (waited_) return exit_;
    // Wait for the exit without reaping, so that kill() can never hit a reused pid.
    platform::waitExit(proc_);
    platform::Ended ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        {
            // Out of the adopted set before the reap: once reaped, the group id may be handed to a stranger,
            // and killAdopted must never signal it. Until here the unreaped leader keeps the id reserved.
            std::lock_guard<std::mutex> adopted(adoptedLock);
            adoptedGroups.erase(proc_.pid);
        }
        ended = platform::reapChild(proc_);
        reaped_ = true;
    }
    if (auto observer = reapObserver()) observer(proc_.pid);
    ctx_.forget(cancelHandle_);
    cancelHandle_ = 0;
    exit_.code = ended.code;
    exit_.signal = ended.signal;
    if (ended.killed) exit_.killedBy = ctx_.reason();
    waited_ = true;
    return exit_;
}

void adopt(const std::shared_ptr<Child> & child) {
    if (!child || child->pid() <= 0) return;
    // The system's kill on the host's death was armed at the start; this adds the group kill on a normal end.
    std::lock_guard<std::mutex> lock(adoptedLock);
    adoptedGroups[child->pid()] = child->proc_;
}

bool isAdopted(int pid) {
    std::lock_guard<std::mutex> lock(adoptedLock);
    return adoptedGroups.count(pid) > 0;
}

void onReaped(std::function<void(int pid)> observer) {
    std::lock_guard<std::mutex> lock(observerLock);
    reapObserverFn = std::move(observer);
}

void killAdopted() {
    std::lock_guard<std::mutex> lock(adoptedLock);
    for (const auto & [pid, proc] : adoptedGroups) platform::killGroup(proc);
}

void drainOutput(Child & child, const OutputSink & onOut, const OutputSink & onErr) {
    platform::drainPipes(child.outPipe(), child.errPipe(), onOut, onErr);
}

namespace {

// Starts a command with both outputs piped; a start that fails is told in `r`.
std::shared_ptr<Child> startCollecting(Command cmd, Collected & r) {
    cmd.out = Output::pipe;
    cmd.err = Output::pipe;
    Child::Started s = start(cmd);
    if (!s.child) r.startError = s.error;
    return s.child;
}

}  // namespace

Collected collect(Command cmd) {
    Collected r;
    std::shared_ptr<Child> child = startCollecting(std::move(cmd), r);
    if (!child) return r;
    drainOutput(*child, [&](const char * d, size_t n) { r.out.append(d, n); },
                [&](const char * d, size_t n) { r.err.append(d, n); });
    r.exit = child->wait();
    return r;
}

Collected collectUntil(Command cmd, const std::function<bool(const std::string & out)> & complete,
                       std::chrono::milliseconds grace) {
    Collected r;
    std::shared_ptr<Child> child = startCollecting(std::move(cmd), r);
    if (!child) return r;
    std::mutex m;
    std::condition_variable changed;
    bool whole = false, ended = false, endedForIt = false;
    std::thread closer([&] {
        std::unique_lock<std::mutex> lock(m);
        changed.wait(lock, [&] { return whole || ended; });
        if (ended || changed.wait_for(lock, grace, [&] { return ended; })) return;
        endedForIt = true;
        child->kill();
    });
    drainOutput(*child,
                [&](const char * d, size_t n) {
                    std::lock_guard<std::mutex> lock(m);
                    r.out.append(d, n);
                    if (!whole && complete(r.out)) {
                        whole = true;
                        changed.notify_all();
                    }
                },
                [&](const char * d, size_t n) {
                    std::lock_guard<std::mutex> lock(m);
                    r.err.append(d, n);
                });
    {
        std::lock_guard<std::mutex> lock(m);
        ended = true;
        changed.notify_all();
    }
    closer.join();
    r.exit = child->wait();
    if (endedForIt) r.exit = Exit{0, 0, CancelReason::none};
    return r;
}

bool readLine(platform::Handle pipe, std::string & pending, std::string & line) {
    char buf[4096];
    for (;;) {
        size_t nl = pending.find('\n');
        if (nl != std::string::npos) {
            line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            return true;
        }
        long n = platform::readPipe(pipe, buf, sizeof buf);
        if (n > 0) {
            pending.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (pending.empty()) return false;
        line.swap(pending);  // a last line without its line feed
        pending.clear();
        return true;
    }
}

}  // namespace cuvara
