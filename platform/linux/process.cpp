// Linux child processes: one long-lived spawner thread forks every child, so that the parent-death
// signal (which follows the forking thread, not the process) fires only when the host itself dies.
// Between fork and exec the child calls only async-signal-safe functions; it never touches host state.
#include "platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/close_range.h>
#include <poll.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

extern char ** environ;

namespace platform {

const char * const programSuffix = "";
const char * const userAgentSystem = "Linux";

namespace {

// Lives on the stack of the thread waiting in Spawner::run; the spawner thread reaches it, and the
// spec it points to, only until `finished` is set.
struct SpawnRequest {
    const SpawnSpec * spec = nullptr;
    Spawned result;
    bool finished = false;
};

// The host's environment with the given "NAME=value" entries laid over it.
std::vector<std::string> mergedEnvironment(const std::vector<std::string> & extra) {
    std::map<std::string, std::string> all;
    std::vector<std::string> order;
    // The first appearance of a name fixes its place and the last value wins. With PATH=/bin and
    // HOME=/root in the host and HOME=/tmp as an extra, the result is PATH=/bin, HOME=/tmp, with
    // no name twice.
    auto put = [&](const std::string & kv) {
        size_t eq = kv.find('=');
        std::string name = eq == std::string::npos ? kv : kv.substr(0, eq);
        if (all.find(name) == all.end()) order.push_back(name);
        all[name] = kv;
    };
    for (char ** e = environ; e && *e; ++e) put(*e);
    for (const auto & kv : extra) put(kv);
    std::vector<std::string> out;
    for (const auto & name : order) out.push_back(all[name]);
    return out;
}

// Runs in the forked child only. It sends the error number up the report pipe, where forkExec's
// read in the parent picks it up, and leaves with _exit so that the host's atexit handlers and
// buffered output are not run a second time.
[[noreturn]] void childFail(int reportFd, int err) {
    ssize_t ignored = write(reportFd, &err, sizeof err);
    (void) ignored;
    _exit(127);
}

Spawned forkExec(const SpawnSpec & spec) {
    Spawned r;
    // Everything the child needs is built before fork: after it only async-signal-safe calls remain.
    std::vector<std::string> argStore;
    argStore.push_back(spec.program);
    for (const auto & a : spec.args) argStore.push_back(a);
    std::vector<char *> argv;
    // The pointers are taken only after argStore is complete: a later push_back could move the
    // strings and leave argv pointing at freed memory. The same order is kept for envStore and
    // envp.
    for (auto & a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    std::vector<char *> envp;
    if (!spec.env.empty()) {
        envStore = mergedEnvironment(spec.env);
        for (auto & e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    // With no extra entries the child gets the host's environment as it stands, without a copy.
    char * const * childEnv = spec.env.empty() ? environ : envp.data();

    int nullIn = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int nullOut = open("/dev/null", O_WRONLY | O_CLOEXEC);
    int report[2];
    // The pipe is opened last, so on this path there are no pipe ends to close, only whichever
    // null descriptors did open.
    if (nullIn < 0 || nullOut < 0 || pipe2(report, O_CLOEXEC) != 0) {
        r.error = std::string("cannot start ") + spec.program + ": " + strerror(errno);
        if (nullIn >= 0) close(nullIn);
        if (nullOut >= 0) close(nullOut);
        return r;
    }
    int outFd = spec.out >= 0 ? static_cast<int>(spec.out) : nullOut;
    int errFd = spec.err >= 0 ? static_cast<int>(spec.err) : nullOut;
    const char * dir = spec.dir.empty() ? nullptr : spec.dir.c_str();
    // Taken before the fork so that the child can tell whether its parent is still the host.
    pid_t parent = getpid();

    pid_t pid = fork();
    if (pid == 0) {
        // Makes the child leader of a group numbered by its own pid, which killGroup relies on.
        // The parent does not return before exec has happened or failed, so the group exists by
        // the time a caller holds the pid.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);  // the host died before the signal was armed
        struct sigaction dfl;
        memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        // Ignored signals stay ignored across exec, so each one is put back to its default. The
        // calls for SIGKILL and SIGSTOP fail, and that is of no consequence.
        for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        // The signal mask also survives exec; a program started with SIGTERM blocked, for
        // instance, would not react to it.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (dir && chdir(dir) != 0) childFail(report[1], errno);
        // Move the three descriptors above 2 first so that the dup2 calls cannot clobber each other.
        int in = fcntl(nullIn, F_DUPFD_CLOEXEC, 3);
        int out = fcntl(outFd, F_DUPFD_CLOEXEC, 3);
        // When both streams go to the same place one duplicate serves both.
        int err = errFd == outFd ? out : fcntl(errFd, F_DUPFD_CLOEXEC, 3);
        if (in < 0 || out < 0 || err < 0) childFail(report[1], errno);
        // dup2 leaves close-on-exec off on 0, 1 and 2, so these three survive the exec while the
        // duplicates above them do not.
        if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) childFail(report[1], errno);
        // Nothing else of the host's (sockets, files, pipes of other children) reaches the program.
        if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
            // Used where the kernel refuses close_range or its flag. Both ways only mark the
            // descriptors instead of closing them, because the report pipe must stay usable in
            // case execve fails.
            for (int fd = 3; fd < 65536; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        execve(spec.program.c_str(), argv.data(), childEnv);
        childFail(report[1], errno);
    }
    // Saved first, because the close calls below may change errno before the message is built.
    int forkErr = errno;
    // The parent's copy of the write end has to go before the read below, or the read would never
    // see the end of the pipe.
    close(report[1]);
    close(nullIn);
    close(nullOut);
    if (pid < 0) {
        close(report[0]);
        r.error = std::string("cannot start ") + spec.program + ": " + strerror(forkErr);
        return r;
    }
    int childErr = 0;
    ssize_t n;
    // Waits for the child's verdict: a successful exec closes the write end and gives 0 bytes,
    // while childFail gives the bytes of one int. So spawn returns only once the program is
    // running or has failed to start.
    do { n = read(report[0], &childErr, sizeof childErr); } while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == static_cast<ssize_t>(sizeof childErr)) {
        int st;
        // The failed child is reaped here, since the caller gets no pid (r.pid stays -1) and could
        // not do it.
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
        r.error = std::string("cannot start ") + spec.program + ": " + strerror(childErr);
        return r;
    }
    r.pid = pid;
    // The child has not been reaped, so its pid cannot have passed to another process in between.
    // Where the kernel offers no pidfd the handle becomes noHandle, and waitExit falls back to
    // waitid.
    r.process = static_cast<Handle>(syscall(SYS_pidfd_open, pid, 0));
    if (r.process < 0) r.process = noHandle;
    return r;
}

class Spawner {
public:
    // Callable from any thread. Requests are served one at a time in order of arrival, and the
    // caller blocks until its own is done, which is what keeps the pointers to `req` and `spec`
    // valid.
    Spawned run(const SpawnSpec & spec) {
        SpawnRequest req;
        req.spec = &spec;
        std::unique_lock<std::mutex> lock(mutex_);
        if (!started_) {
            std::thread([this] { loop(); }).detach();  // lives as long as the process
            started_ = true;
        }
        queue_.push_back(&req);
        wake_.notify_all();
        done_.wait(lock, [&] { return req.finished; });
        return req.result;
    }

private:
    void loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !queue_.empty(); });
            SpawnRequest * req = queue_.front();
            queue_.pop_front();
            // The lock is dropped during the fork so that other threads can queue requests
            // meanwhile. The result is written without it, but the caller reads it only after
            // seeing `finished`, which is set under the lock.
            lock.unlock();
            req->result = forkExec(*req->spec);
            lock.lock();
            req->finished = true;
            // All waiters share done_, so all are woken and each checks its own request;
            // notify_one might wake the wrong one.
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::deque<SpawnRequest *> queue_;
    bool started_ = false;
};

Spawner & spawner() {
    static Spawner * s = new Spawner;  // never destroyed: its thread outlives static destruction
    return *s;
}

}  // namespace

Spawned spawn(const SpawnSpec & spec) { return spawner().run(spec); }

void waitExit(const Spawned & child) {
    if (child.process >= 0) {
        pollfd p{static_cast<int>(child.process), POLLIN, 0};
        // The pidfd becomes readable when the child exits. The -1 means no time limit; only a
        // signal makes the loop go round again.
        while (poll(&p, 1, -1) < 0 && errno == EINTR) {}
    } else {
        siginfo_t info;
        // WNOWAIT leaves the exited child unreaped, so its status is still there for reapChild.
        while (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {}
    }
}

// Blocks if the child is still running, and frees its pid, so killGroup must not be called for
// this child afterwards.
Ended reapChild(const Spawned & child) {
    int st = 0;
    while (waitpid(child.pid, &st, 0) < 0 && errno == EINTR) {}
    Ended e;
    if (WIFEXITED(st)) e.code = WEXITSTATUS(st);
    else if (WIFSIGNALED(st)) e.signal = WTERMSIG(st);
    e.killed = e.signal == SIGKILL;
    return e;
}

std::string signalName(int signal) { return strsignal(signal); }

void killGroup(const Spawned & child) {
    // A negative pid addresses the whole group: 1234 becomes kill(-1234). The test matters because
    // the default pid of -1 would turn into process 1, and 0 would mean the host's own group.
    if (child.pid > 0) kill(-child.pid, SIGKILL);
}

void releaseChild(Spawned & child) {
    closeChildHandle(child.process);
    child.process = noHandle;
}

void spawnDetached(const SpawnSpec & spec) {
    Spawned s = spawn(spec);
    if (s.pid <= 0) return;
    // The thread works on its own copy of the record, so it does not depend on this call's locals;
    // releaseChild changes that copy, hence `mutable`.
    std::thread([s]() mutable {
        reapChild(s);
        releaseChild(s);
    }).detach();
}

std::string makePipe(Pipe & pipe) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return strerror(errno);
    pipe.read = fds[0];
    pipe.write = fds[1];
    return "";
}

long readPipe(Handle h, char * buf, size_t size) {
    for (;;) {
        ssize_t n = read(static_cast<int>(h), buf, size);
        if (n >= 0 || errno != EINTR) return static_cast<long>(n);
    }
}

void drainPipes(Handle out, Handle err, const PipeSink & onOut, const PipeSink & onErr) {
    pollfd fds[2] = {{static_cast<int>(out), POLLIN, 0}, {static_cast<int>(err), POLLIN, 0}};
    const PipeSink * sinks[2] = {&onOut, &onErr};
    int open = 0;
    // Counts the pipes still to be read: with out = 5 and err = noHandle it starts at 1. poll
    // skips entries whose descriptor is negative, so an absent or finished pipe needs no further
    // care.
    for (pollfd & p : fds) open += p.fd >= 0;
    char buf[65536];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up still leads to a read, because the pipe may hold data written before the
            // last writer closed; only a read of 0 bytes ends it.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) (*sinks[i])(buf, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR) {
                // Takes the pipe out of the polling without closing it; the descriptor still
                // belongs to the caller.
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

Handle openChildOutput(const std::string & path, std::string & error) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = strerror(errno);
        return noHandle;
    }
    return fd;
}

void closeChildHandle(Handle h) {
    if (h >= 0) close(static_cast<int>(h));
}

}  // namespace platform
