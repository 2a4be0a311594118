// Starting, waiting for and killing child programs; the adopted set.
#include "children.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "platform.h"

namespace cuvara {

namespace {

std::mutex adoptedLock;
std::set<int> adoptedGroups;  // pids (= process group ids) of adopted children not yet reaped

std::mutex observerLock;
std::function<void(int)> reapObserverFn;  // guarded by observerLock

std::function<void(int)> reapObserver() {
    std::lock_guard<std::mutex> lock(observerLock);
    return reapObserverFn;
}

std::string folderOf(const std::string & path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    return slash == 0 ? "/" : path.substr(0, slash);
}

void closeFd(int & fd) {
    if (fd >= 0) close(fd);
    fd = -1;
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
    if (signal) return std::string("signal: ") + strsignal(signal);
    return "exit status " + std::to_string(code);
}

Child::Started start(const Command & cmd) {
    Child::Started r;
    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    platform::SpawnSpec spec;
    spec.program = cmd.program;
    spec.args = cmd.args;
    spec.dir = cmd.dir;
    spec.env = cmd.env;
    auto cleanup = [&] {
        for (int * p : {outPipe, errPipe})
            for (int i = 0; i < 2; ++i) closeFd(p[i]);
    };
    if (cmd.out == Output::pipe && pipe2(outPipe, O_CLOEXEC) != 0) {
        r.error = "cannot start " + cmd.program + ": " + strerror(errno);
        return r;
    }
    if (cmd.err == Output::pipe && pipe2(errPipe, O_CLOEXEC) != 0) {
        cleanup();
        r.error = "cannot start " + cmd.program + ": " + strerror(errno);
        return r;
    }
    spec.outFd = cmd.out == Output::pipe ? outPipe[1] : cmd.out == Output::file ? cmd.fileFd : -1;
    spec.errFd = cmd.err == Output::pipe ? errPipe[1]
               : cmd.err == Output::file ? cmd.fileFd
               : cmd.err == Output::toStdout ? spec.outFd : -1;

    if (cmd.ctx.done()) {  // a context cancelled before the start never starts anything
        cleanup();
        r.error = "cannot start " + cmd.program + ": cancelled";
        return r;
    }
    platform::Spawned s = platform::spawn(spec);
    closeFd(outPipe[1]);
    closeFd(errPipe[1]);
    if (s.pid <= 0) {
        cleanup();
        r.error = s.error;
        return r;
    }
    std::shared_ptr<Child> child(new Child());
    child->ctx_ = cmd.ctx;
    child->pid_ = s.pid;
    child->pidfd_ = s.pidfd;
    child->outFd_ = outPipe[0];
    child->errFd_ = errPipe[0];
    std::weak_ptr<Child> weak = child;
    child->cancelHandle_ = cmd.ctx.onCancel([weak] {
        if (auto c = weak.lock()) c->kill();
    });
    r.child = child;
    return r;
}

Child::~Child() {
    ctx_.forget(cancelHandle_);
    if (!waited_ && pid_ > 0) {
        // Nobody waited: end the child rather than leave a zombie or an orphan behind.
        kill();
        wait();
    }
    closeFd(pidfd_);
    closeFd(outFd_);
    closeFd(errFd_);
}

void Child::kill() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!reaped_) platform::killGroup(pid_);  // the unreaped leader keeps its pid and group id reserved
}

Exit Child::wait() {
    if (waited_) return exit_;
    // Wait for the exit without reaping, so that kill() can never hit a reused pid.
    if (pidfd_ >= 0) {
        pollfd p{pidfd_, POLLIN, 0};
        while (poll(&p, 1, -1) < 0 && errno == EINTR) {}
    } else {
        siginfo_t info;
        while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {}
    }
    int st = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        {
            // Out of the adopted set before the reap: once reaped, the group id may be handed to a stranger,
            // and killAdopted must never signal it. Until here the unreaped leader keeps the id reserved.
            std::lock_guard<std::mutex> adopted(adoptedLock);
            adoptedGroups.erase(pid_);
        }
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {}
        reaped_ = true;
    }
    if (auto observer = reapObserver()) observer(pid_);
    ctx_.forget(cancelHandle_);
    cancelHandle_ = 0;
    if (WIFEXITED(st)) exit_.code = WEXITSTATUS(st);
    else if (WIFSIGNALED(st)) exit_.signal = WTERMSIG(st);
    if (exit_.signal == SIGKILL) exit_.killedBy = ctx_.reason();
    waited_ = true;
    return exit_;
}

void adopt(const std::shared_ptr<Child> & child) {
    if (!child || child->pid() <= 0) return;
    // The kernel's parent-death signal was armed before exec; this adds the group kill on a normal end.
    std::lock_guard<std::mutex> lock(adoptedLock);
    adoptedGroups.insert(child->pid());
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
    for (int pid : adoptedGroups) platform::killGroup(pid);
}

void drainOutput(Child & child, const OutputSink & onOut, const OutputSink & onErr) {
    pollfd fds[2] = {{child.outFd(), POLLIN, 0}, {child.errFd(), POLLIN, 0}};
    const OutputSink * sinks[2] = {&onOut, &onErr};
    int open = 0;
    for (pollfd & p : fds) open += p.fd >= 0;
    char buf[65536];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) (*sinks[i])(buf, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

Collected collect(Command cmd) {
    Collected r;
    cmd.out = Output::pipe;
    cmd.err = Output::pipe;
    Child::Started s = start(cmd);
    if (!s.child) {
        r.startError = s.error;
        return r;
    }
    drainOutput(*s.child, [&](const char * d, size_t n) { r.out.append(d, n); },
                [&](const char * d, size_t n) { r.err.append(d, n); });
    r.exit = s.child->wait();
    return r;
}

bool readLine(int fd, std::string & pending, std::string & line) {
    char buf[4096];
    for (;;) {
        size_t nl = pending.find('\n');
        if (nl != std::string::npos) {
            line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            return true;
        }
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            pending.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (pending.empty()) return false;
        line.swap(pending);  // a last line without its line feed
        pending.clear();
        return true;
    }
}

}  // namespace cuvara
