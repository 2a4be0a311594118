// Sockets and waking on Windows: Winsock (started once, on first use), WSAPoll and select for the waits,
// a loopback datagram socket as the waker, and the accepted connections remembered as cpp-httplib accepts
// them (see http_accept.h). Socket errors are mapped onto the errno values and texts Linux gives.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform.h"
#include "http_accept.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace platform {

namespace {

void startWinsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);  // never undone: sockets live as long as the process
    });
}

// The errno value for a Winsock error, for the errors a user may read.
int errnoOf(int wsaError) {
    switch (wsaError) {
    case WSAEADDRINUSE: return EADDRINUSE;
    case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
    case WSAEACCES: return EACCES;
    case WSAEINVAL: return EINVAL;
    case WSAEAFNOSUPPORT: return EAFNOSUPPORT;
    case WSAECONNREFUSED: return ECONNREFUSED;
    case WSAETIMEDOUT: return ETIMEDOUT;
    case WSAEMFILE: return EMFILE;
    case WSAENOBUFS: return ENOBUFS;
    case WSAENETUNREACH: return ENETUNREACH;
    case WSAEHOSTUNREACH: return EHOSTUNREACH;
    case WSAECONNRESET: return ECONNRESET;
    default: return EIO;
    }
}

int lastError() { return errnoOf(WSAGetLastError()); }

int msLeft(Deadline deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// Until the socket is ready to write (or its connection failed) or to read, or the deadline passes. select,
// not WSAPoll: older Windows' WSAPoll never reports a refused connection.
bool waitReady(SOCKET s, bool forWrite, Deadline deadline) {
    int left = msLeft(deadline);
    if (left <= 0) return false;
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);
    timeval tv{left / 1000, (left % 1000) * 1000};
    int n = select(0, forWrite ? nullptr : &ready, forWrite ? &ready : nullptr, &failed, &tv);
    return n > 0 && FD_ISSET(s, &ready) && !FD_ISSET(s, &failed);
}

void setBlocking(SOCKET s, bool blocking) {
    u_long nonBlocking = blocking ? 0 : 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
}

bool endpointIs(const sockaddr_storage & a, const std::string & addr, int port) {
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

// Sockets accepted by the HTTP server. A closed one is forgotten when a look-up or an accept finds it gone;
// a number reused for a new socket is told apart by its endpoints.
std::mutex acceptedLock;
std::set<SOCKET> accepted;  // guarded by acceptedLock

bool stillSocket(SOCKET s) {
    sockaddr_storage a{};
    int len = sizeof a;
    return getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0 || WSAGetLastError() != WSAENOTSOCK;
}

void forgetClosed() {
    for (auto it = accepted.begin(); it != accepted.end();) it = stillSocket(*it) ? std::next(it) : accepted.erase(it);
}

SOCKET sock(Socket s) { return static_cast<SOCKET>(s); }

}  // namespace

std::string socketErrorText(int error) {
    switch (error) {
    case EADDRINUSE: return "Address already in use";
    case EADDRNOTAVAIL: return "Cannot assign requested address";
    case EACCES: return "Permission denied";
    case EINVAL: return "Invalid argument";
    case EAFNOSUPPORT: return "Address family not supported by protocol";
    case ECONNREFUSED: return "Connection refused";
    case ETIMEDOUT: return "Connection timed out";
    case EMFILE: return "Too many open files";
    case ENOBUFS: return "No buffer space available";
    case ENETUNREACH: return "Network is unreachable";
    case EHOSTUNREACH: return "No route to host";
    case ECONNRESET: return "Connection reset by peer";
    case EIO: return "Input/output error";
    default: return "Unknown error " + std::to_string(error);
    }
}

void closeSocket(Socket s) {
    if (s != noSocket) closesocket(sock(s));
}

int bindError(const std::string & ipv4, int port) {
    startWinsock();
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return lastError();
    // Windows lets SO_REUSEADDR take over a port that another socket holds; exclusive use refuses it, as
    // Linux does (and a closed server's leftover connections still do not count).
    BOOL on = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&on), sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(port));
    int error = inet_pton(AF_INET, ipv4.c_str(), &a.sin_addr) == 1 ? 0 : EINVAL;
    if (!error && bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) error = lastError();
    closesocket(s);
    return error;
}

int freeLoopbackPort() {
    startWinsock();
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    int port = 0;
    int len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    closesocket(s);
    return port;
}

bool isIpv4(const std::string & text) {
    startWinsock();
    in_addr ip{};
    return inet_pton(AF_INET, text.c_str(), &ip) == 1;
}

void prepareListener(Socket s) {
    BOOL on = TRUE;
    setsockopt(sock(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&on), sizeof on);
    setsockopt(sock(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on);
}

void listenFully(Socket s) { ::listen(sock(s), SOMAXCONN); }

Socket connectBefore(const std::string & host, int port, Deadline deadline) {
    startWinsock();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo * found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) return noSocket;
    SOCKET s = socket(found->ai_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        freeaddrinfo(found);
        return noSocket;
    }
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    setBlocking(s, false);
    int rc = ::connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen));
    freeaddrinfo(found);
    if (rc != 0 && WSAGetLastError() != WSAEWOULDBLOCK) {
        closesocket(s);
        return noSocket;
    }
    int err = 0;
    int len = sizeof err;
    if (rc != 0 && (!waitReady(s, true, deadline) ||
                    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &len) != 0 || err != 0)) {
        closesocket(s);
        return noSocket;
    }
    return static_cast<Socket>(s);
}

bool sendAll(Socket s, const void * data, size_t size, Deadline deadline) {
    auto * p = static_cast<const char *>(data);
    size_t done = 0;
    while (done < size) {
        if (!waitReady(sock(s), true, deadline)) return false;
        int chunk = static_cast<int>(std::min<size_t>(size - done, 1 << 30));
        int n = ::send(sock(s), p + done, chunk, 0);
        if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool receiveAll(Socket s, void * out, size_t size, Deadline deadline) {
    auto * p = static_cast<char *>(out);
    size_t done = 0;
    while (done < size) {
        if (!waitReady(sock(s), false, deadline)) return false;
        int chunk = static_cast<int>(std::min<size_t>(size - done, 1 << 30));
        int n = ::recv(sock(s), p + done, chunk, 0);
        if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The waker is a non-blocking datagram socket bound to the loopback that wakes by sending itself a byte:
// WSAPoll waits on it together with the watched connection.
Waker::Waker() {
    startWinsock();
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        error_ = lastError();
        return;
    }
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
        connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        error_ = lastError();
        closesocket(s);
        return;
    }
    setBlocking(s, false);
    handle_ = static_cast<Handle>(s);
}

Waker::~Waker() {
    if (handle_ != noHandle) closesocket(static_cast<SOCKET>(handle_));
}

void Waker::wake() {
    char one = 1;
    send(static_cast<SOCKET>(handle_), &one, 1, 0);  // a full buffer already holds a wake-up
}

void Waker::clear() {
    char buf[64];
    while (recv(static_cast<SOCKET>(handle_), buf, sizeof buf, 0) > 0) {
    }
}

WaitEnd waitForWake(const Waker & waker, Socket peer, int ms) {
    WSAPOLLFD fds[2] = {};
    fds[0].fd = static_cast<SOCKET>(waker.handle());
    fds[0].events = POLLRDNORM;
    fds[1].fd = sock(peer);
    fds[1].events = POLLRDNORM;
    int n = WSAPoll(fds, peer != noSocket ? 2 : 1, ms);
    if (n <= 0) return WaitEnd::timedOut;
    if (peer != noSocket && fds[1].revents) {
        if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) return WaitEnd::peerGone;
        // Readable: the peer never sends on such a connection, so this is its end, or bytes it had no
        // business sending, which are dropped.
        char buf[512];
        int got = recv(sock(peer), buf, sizeof buf, 0);
        if (got <= 0) return WaitEnd::peerGone;
    }
    return fds[0].revents ? WaitEnd::woken : WaitEnd::timedOut;
}

Socket acceptedSocket(const std::string & localAddress, int localPort, const std::string & peerAddress,
                      int peerPort) {
    std::lock_guard<std::mutex> lock(acceptedLock);
    forgetClosed();
    for (SOCKET s : accepted) {
        sockaddr_storage local{}, peer{};
        int ll = sizeof local, pl = sizeof peer;
        if (getsockname(s, reinterpret_cast<sockaddr *>(&local), &ll) != 0) continue;
        if (getpeername(s, reinterpret_cast<sockaddr *>(&peer), &pl) != 0) continue;
        if (endpointIs(local, localAddress, localPort) && endpointIs(peer, peerAddress, peerPort))
            return static_cast<Socket>(s);
    }
    return noSocket;
}

struct WaitBreaker::State {
    std::mutex lock;
    std::condition_variable changed;
    SOCKET twin = INVALID_SOCKET;  // guarded by lock: a duplicate of the watched connection
    bool broken = false, released = false;
    std::thread repeater;

    void cancelWaits() {
        if (twin != INVALID_SOCKET) CancelIoEx(reinterpret_cast<HANDLE>(twin), nullptr);
    }
};

WaitBreaker::WaitBreaker() : state_(new State) {}

WaitBreaker::~WaitBreaker() { release(); }

void WaitBreaker::watch(Socket s) {
    WSAPROTOCOL_INFOW info{};
    SOCKET twin = INVALID_SOCKET;
    if (WSADuplicateSocketW(sock(s), GetCurrentProcessId(), &info) == 0)
        twin = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    std::lock_guard<std::mutex> lock(state_->lock);
    if (state_->twin != INVALID_SOCKET) closesocket(state_->twin);
    state_->twin = twin;
    if (state_->broken) state_->cancelWaits();
}

void WaitBreaker::breakOff() {
    State & st = *state_;
    std::lock_guard<std::mutex> lock(st.lock);
    if (st.broken || st.released) return;
    st.broken = true;
    st.cancelWaits();
    try {
        st.repeater = std::thread([&st] {
            std::unique_lock<std::mutex> held(st.lock);
            while (!st.changed.wait_for(held, std::chrono::milliseconds(50), [&st] { return st.released; }))
                st.cancelWaits();
        });
    } catch (const std::system_error &) {
        // no thread to be had: the one cancel above has to do
    }
}

void WaitBreaker::release() {
    State & st = *state_;
    {
        std::lock_guard<std::mutex> lock(st.lock);
        st.released = true;
        if (st.twin != INVALID_SOCKET) closesocket(st.twin);
        st.twin = INVALID_SOCKET;
    }
    st.changed.notify_all();
    if (st.repeater.joinable() && st.repeater.get_id() != std::this_thread::get_id()) st.repeater.join();
}

}  // namespace platform

namespace httplib {

platform::Socket accept(platform::Socket listener, void * address, void * addressLength) {
    SOCKET s = ::accept(static_cast<SOCKET>(listener), static_cast<sockaddr *>(address), static_cast<int *>(addressLength));
    if (s == INVALID_SOCKET) return platform::noSocket;
    std::lock_guard<std::mutex> lock(platform::acceptedLock);
    if (platform::accepted.size() >= 256) platform::forgetClosed();
    platform::accepted.insert(s);
    return static_cast<platform::Socket>(s);
}

}  // namespace httplib
