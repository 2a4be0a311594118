// Sockets and waking on Linux: BSD sockets, poll with POLLRDHUP, an eventfd as the waker, and the accepted
// connection found among the process's descriptors.
#include "platform.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

// Rounds down to whole milliseconds, so a deadline less than 1 ms away already counts as passed:
// 0.7 ms left gives 0, 1500.9 ms gives 1500. The floor of 0 keeps a negative number from reaching
// poll, where it would mean waiting without limit, and the cap of 1 << 30 ms (about 12 days) keeps
// a far deadline within an int.
int msLeft(Deadline deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// Until the socket is ready for `events` or the deadline passes.
bool waitReady(int fd, short events, Deadline deadline) {
    for (;;) {
        // Worked out anew each round, so a poll interrupted by signals cannot stretch the wait
        // past the deadline.
        int left = msLeft(deadline);
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, left);
        // Also true when poll reports only an error or a hang-up, which it does unasked; the
        // caller's next send, recv or getsockopt then finds out which.
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// Compares the address as text in the form inet_ntop writes, so `addr` must be spelled that way
// too: an IPv6 address in its shortened form, not written out. A family other than IPv4 or IPv6
// leaves p at -1 and so matches no real port.
bool sameEndpoint(const sockaddr_storage & a, const std::string & addr, int port) {
    char text[INET6_ADDRSTRLEN] = "";
    int p = -1;
    if (a.ss_family == AF_INET) {
        auto * in = reinterpret_cast<const sockaddr_in *>(&a);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        p = ntohs(in->sin_port);
    } else if (a.ss_family == AF_INET6) {
        auto * in = reinterpret_cast<const sockaddr_in6 *>(&a);
        inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
        p = ntohs(in->sin6_port);
    }
    return p == port && addr == text;
}

}  // namespace

std::string socketErrorText(int error) { return strerror(error); }

void closeSocket(Socket s) {
    if (s >= 0) close(static_cast<int>(s));
}

int bindError(const std::string & ipv4, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Nothing is open yet, so the error can be returned at once; from here on every path must
    // reach the close below.
    if (fd < 0) return errno;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    int error = inet_pton(AF_INET, ipv4.c_str(), &a.sin_addr) == 1 ? 0 : EINVAL;
    // errno is saved here because the close that follows may overwrite it. Text that is not an
    // IPv4 address skips the bind and gives EINVAL.
    if (!error && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) error = errno;
    close(fd);
    return error;
}

int freeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel to pick an unused port; getsockname then writes the chosen one back
    // into `a`. The port is no longer held once the descriptor is closed, so a caller should bind
    // it soon and be ready for failure.
    a.sin_port = 0;
    int port = 0;
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

bool isIpv4(const std::string & text) {
    in_addr ip{};
    return inet_pton(AF_INET, text.c_str(), &ip) == 1;
}

// Must run before bind, since SO_REUSEADDR has its effect there. TCP_NODELAY set on the listener
// is inherited on Linux by the connections accepted from it.
void prepareListener(Socket s) {
    int on = 1;
    setsockopt(static_cast<int>(s), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void listenFully(Socket s) { ::listen(static_cast<int>(s), SOMAXCONN); }

Socket connectBefore(const std::string & host, int port, Deadline deadline) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo * found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) return noSocket;
    // Non-blocking from the start, so connect returns at once and the deadline can be enforced by
    // poll. The socket stays non-blocking for the caller, which is why sendAll and receiveAll poll
    // before every transfer.
    int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        freeaddrinfo(found);
        return noSocket;
    }
    int rc = ::connect(fd, found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    // EINPROGRESS is the normal answer of a non-blocking connect. freeaddrinfo has run between
    // connect and this test, and errno is still expected to be connect's.
    if (rc != 0 && errno != EINPROGRESS) {
        close(fd);
        return noSocket;
    }
    int err = 0;
    socklen_t len = sizeof err;
    // Writable only means that the attempt has ended, not that it succeeded; SO_ERROR holds the
    // outcome, for example ECONNREFUSED. A connect that finished at once (rc 0) skips the wait.
    if (rc != 0 && (!waitReady(fd, POLLOUT, deadline) || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)) {
        close(fd);
        return noSocket;
    }
    return fd;
}

// On false an unknown part of the data may already have gone out, so the connection cannot simply
// be reused for a fresh message. A size of 0 succeeds without looking at the socket or the
// deadline.
bool sendAll(Socket s, const void * data, size_t size, Deadline deadline) {
    int fd = static_cast<int>(s);
    auto * p = static_cast<const char *>(data);
    size_t done = 0;
    while (done < size) {
        if (!waitReady(fd, POLLOUT, deadline)) return false;
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE, which by
        // default ends the process. The kernel may take fewer bytes than offered, so the loop goes
        // on from `done`.
        ssize_t n = ::send(fd, p + done, size - done, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool receiveAll(Socket s, void * out, size_t size, Deadline deadline) {
    int fd = static_cast<int>(s);
    auto * p = static_cast<char *>(out);
    size_t done = 0;
    while (done < size) {
        if (!waitReady(fd, POLLIN, deadline)) return false;
        ssize_t n = ::recv(fd, p + done, size - done, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // 0 means the peer closed its end before `size` bytes came. That is a failure here, though
        // `out` already holds the first `done` bytes.
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

Waker::Waker() {
    // The eventfd counter adds up the wakes: three wake() calls make it 3, and a single read
    // returns 3 and sets it back to 0. Non-blocking mode lets clear() return at once when no wake
    // is pending.
    handle_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (handle_ < 0) {
        error_ = errno;
        handle_ = noHandle;
    }
}

Waker::~Waker() {
    if (handle_ >= 0) close(static_cast<int>(handle_));
}

void Waker::wake() {
    uint64_t one = 1;
    ssize_t n = write(static_cast<int>(handle_), &one, sizeof one);  // cannot block: the counter saturates far above any use
    (void) n;
}

void Waker::clear() {
    uint64_t count;
    ssize_t n = read(static_cast<int>(handle_), &count, sizeof count);
    (void) n;
}

WaitEnd waitForWake(const Waker & waker, Socket peer, int ms) {
    // The peer never sends on such a connection: hang-up or end of input on its socket means it has gone.
    pollfd fds[2] = {{static_cast<int>(waker.handle()), POLLIN, 0}, {static_cast<int>(peer), POLLRDHUP, 0}};
    // Without a peer only the first entry is handed to poll, so the waker alone can end the wait
    // early.
    int n = poll(fds, peer >= 0 ? 2 : 1, ms);
    if (n <= 0) return WaitEnd::timedOut;
    // Checked before the waker, so when both happen together the caller learns that the peer has
    // gone; the wake stays pending, since nothing here reads the eventfd.
    if (peer >= 0 && (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) return WaitEnd::peerGone;
    return fds[0].revents ? WaitEnd::woken : WaitEnd::timedOut;
}

Socket acceptedSocket(const std::string & localAddress, int localPort, const std::string & peerAddress,
                      int peerPort) {
    DIR * d = opendir("/proc/self/fd");
    if (!d) return noSocket;
    Socket found = noSocket;
    while (dirent * e = readdir(d)) {
        int fd = atoi(e->d_name);
        // Passes over the standard streams, and with them "." and "..", which atoi turns into 0.
        if (fd <= 2) continue;
        sockaddr_storage local{}, peer{};
        socklen_t ll = sizeof local, pl = sizeof peer;
        // Descriptors that are not sockets fail here, and listening sockets fail at getpeername
        // below, so only connected sockets are compared.
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &ll) != 0) continue;
        if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &pl) != 0) continue;
        if (sameEndpoint(local, localAddress, localPort) && sameEndpoint(peer, peerAddress, peerPort)) {
            // Still owned by whoever accepted it: this is the same descriptor number, not a
            // duplicate, so the caller must not close it.
            found = fd;
            break;
        }
    }
    closedir(d);
    return found;
}

// A shut-down socket wakes the waits on it here: the client's own stop is enough.
struct WaitBreaker::State {};
WaitBreaker::WaitBreaker() = default;
WaitBreaker::~WaitBreaker() = default;
void WaitBreaker::watch(Socket) {}
void WaitBreaker::breakOff() {}
void WaitBreaker::release() {}

}  // namespace platform
