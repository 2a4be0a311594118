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
const char * const systemName = "Linux";

namespace {

struct SpawnRequest {
    const SpawnSpec * spec = nullptr;
    Spawned result;
    bool finished = false;
};

// The host's environment with the given "NAME=value" entries laid over it.
std::vector<std::string> mergedEnvironment(const std::vector<std::string> & extra) {
    std::map<std::string, std::string> all;
    std::vector<std::string> order;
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
    for (auto & a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    std::vector<char *> envp;
    if (!spec.env.empty()) {
        envStore = mergedEnvironment(spec.env);
        for (auto & e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    char * const * childEnv = spec.env.empty() ? environ : envp.data();

    int nullIn = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int nullOut = open("/dev/null", O_WRONLY | O_CLOEXEC);
    int report[2];
    if (nullIn < 0 || nullOut < 0 || pipe2(report, O_CLOEXEC) != 0) {
        r.error = std::string("cannot start ") + spec.program + ": " + strerror(errno);
        if (nullIn >= 0) close(nullIn);
        if (nullOut >= 0) close(nullOut);
        return r;
    }
    int outFd = spec.outFd >= 0 ? spec.outFd : nullOut;
    int errFd = spec.errFd >= 0 ? spec.errFd : nullOut;
    const char * dir = spec.dir.empty() ? nullptr : spec.dir.c_str();
    pid_t parent = getpid();

    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);  // the host died before the signal was armed
        struct sigaction dfl;
        memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (dir && chdir(dir) != 0) childFail(report[1], errno);
        // Move the three descriptors above 2 first so that the dup2 calls cannot clobber each other.
        int in = fcntl(nullIn, F_DUPFD_CLOEXEC, 3);
        int out = fcntl(outFd, F_DUPFD_CLOEXEC, 3);
        int err = errFd == outFd ? out : fcntl(errFd, F_DUPFD_CLOEXEC, 3);
        if (in < 0 || out < 0 || err < 0) childFail(report[1], errno);
        if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) childFail(report[1], errno);
        // Nothing else of the host's (sockets, files, pipes of other children) reaches the program.
        if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
            for (int fd = 3; fd < 65536; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        execve(spec.program.c_str(), argv.data(), childEnv);
        childFail(report[1], errno);
    }
    int forkErr = errno;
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
    do { n = read(report[0], &childErr, sizeof childErr); } while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == static_cast<ssize_t>(sizeof childErr)) {
        int st;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
        r.error = std::string("cannot start ") + spec.program + ": " + strerror(childErr);
        return r;
    }
    r.pid = pid;
    r.pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    return r;
}

class Spawner {
public:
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
            lock.unlock();
            req->result = forkExec(*req->spec);
            lock.lock();
            req->finished = true;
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

void killGroup(int pid) {
    if (pid > 0) kill(-pid, SIGKILL);
}

void spawnDetached(const SpawnSpec & spec) {
    Spawned s = spawn(spec);
    if (s.pid <= 0) return;
    int pid = s.pid, pidfd = s.pidfd;
    std::thread([pid, pidfd] {
        int st;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
        if (pidfd >= 0) close(pidfd);
    }).detach();
}

}  // namespace platform
