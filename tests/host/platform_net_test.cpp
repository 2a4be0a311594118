// The platform layer's sockets and waking, against real loopback connections: the waker, a peer that goes
// away, finding an accepted connection by its endpoints, port checks and the timed exchange the worker probe
// uses. Built for Linux and for Windows (run under Wine there); the test's own listener uses each system's
// socket calls.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "http_accept.h"
#include <httplib.h>

#include "platform.h"

namespace {

using namespace std::chrono_literals;

constexpr int longWait = 60000;  // ms: only a fault lets a wait run this long

platform::Deadline in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// A TCP listener on 127.0.0.1 made with the system's own calls.
class Listener {
public:
    Listener() {
        sock_ = static_cast<platform::Socket>(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bool ok = bind(raw(), reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(raw(), 4) == 0 &&
                  getsockname(raw(), reinterpret_cast<sockaddr *>(&a), &len) == 0;
        EXPECT_TRUE(ok);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { platform::closeSocket(sock_); }
    int port() const { return port_; }
    // Accepts one connection the way the HTTP server does on this system.
    platform::Socket take() {
#ifdef _WIN32
        return httplib::accept(sock_, nullptr, nullptr);
#else
        return static_cast<platform::Socket>(accept(raw(), nullptr, nullptr));
#endif
    }

private:
#ifdef _WIN32
    SOCKET raw() const { return static_cast<SOCKET>(sock_); }
#else
    int raw() const { return static_cast<int>(sock_); }
#endif
    platform::Socket sock_ = platform::noSocket;
    int port_ = 0;
};

// A connected pair: `accepted` by the listener, `client` the other end.
struct Connection {
    Listener listener;
    platform::Socket client = platform::connectBefore("127.0.0.1", listener.port(), in(10s));
    platform::Socket accepted = listener.take();
    ~Connection() {
        platform::closeSocket(client);
        platform::closeSocket(accepted);
    }
};

TEST(PlatformNet, WakerCountsWakesAsOneAndIsClearedByTheWaiter) {
    platform::Waker w;
    ASSERT_EQ(w.error(), 0);
    EXPECT_EQ(platform::waitForWake(w, platform::noSocket, 0), platform::WaitEnd::timedOut);
    w.wake();
    w.wake();
    w.wake();
    EXPECT_EQ(platform::waitForWake(w, platform::noSocket, longWait), platform::WaitEnd::woken);
    w.clear();  // takes all three
    EXPECT_EQ(platform::waitForWake(w, platform::noSocket, 0), platform::WaitEnd::timedOut);
}

TEST(PlatformNet, WakeFromAnotherThreadEndsAWaitOnAConnection) {
    Connection c;
    ASSERT_NE(c.accepted, platform::noSocket);
    platform::Waker w;
    ASSERT_EQ(w.error(), 0);
    std::thread waker([&] {
        std::this_thread::sleep_for(50ms);
        w.wake();
    });
    platform::WaitEnd end = platform::waitForWake(w, c.accepted, longWait);
    waker.join();
    EXPECT_EQ(end, platform::WaitEnd::woken);
}

TEST(PlatformNet, PeerThatClosesIsSeenAsGoneAtOnce) {
    struct Case {
        const char * name;
        bool sendsFirst;  // bytes a peer had no business sending do not count as its end
    };
    for (Case k : {Case{"silent peer", false}, Case{"peer that sent a byte", true}}) {
        SCOPED_TRACE(k.name);
        Connection c;
        ASSERT_NE(c.accepted, platform::noSocket);
        platform::Waker w;
        if (k.sendsFirst) {
            ASSERT_TRUE(platform::sendAll(c.client, "x", 1, in(10s)));
            // the byte arrives and is not an end
            for (int i = 0; i < 3; ++i) EXPECT_NE(platform::waitForWake(w, c.accepted, 100), platform::WaitEnd::peerGone);
        }
        EXPECT_EQ(platform::waitForWake(w, c.accepted, 0), platform::WaitEnd::timedOut);
        std::thread closer([&] {
            std::this_thread::sleep_for(50ms);
            platform::closeSocket(c.client);
            c.client = platform::noSocket;
        });
        platform::WaitEnd end = platform::WaitEnd::timedOut;
        for (int i = 0; i < 5 && end == platform::WaitEnd::timedOut; ++i) end = platform::waitForWake(w, c.accepted, longWait);
        closer.join();
        EXPECT_EQ(end, platform::WaitEnd::peerGone);
    }
}

std::pair<std::string, int> endpoint(platform::Socket s, bool peer) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
#ifdef _WIN32
    SOCKET raw = static_cast<SOCKET>(s);
#else
    int raw = static_cast<int>(s);
#endif
    int rc = peer ? getpeername(raw, reinterpret_cast<sockaddr *>(&a), &len)
                  : getsockname(raw, reinterpret_cast<sockaddr *>(&a), &len);
    EXPECT_EQ(rc, 0);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return {text, ntohs(a.sin_port)};
}

TEST(PlatformNet, AcceptedConnectionIsFoundByItsEndpoints) {
    Connection c, other;
    ASSERT_NE(c.accepted, platform::noSocket);
    ASSERT_NE(other.accepted, platform::noSocket);
    auto local = endpoint(c.accepted, false), peer = endpoint(c.accepted, true);
    EXPECT_EQ(platform::acceptedSocket(local.first, local.second, peer.first, peer.second), c.accepted);
    auto otherPeer = endpoint(other.accepted, true);
    auto otherLocal = endpoint(other.accepted, false);
    EXPECT_EQ(platform::acceptedSocket(otherLocal.first, otherLocal.second, otherPeer.first, otherPeer.second),
              other.accepted);
    // the client's end of the same connection is not the accepted one, and a closed connection is not found
    EXPECT_EQ(platform::acceptedSocket(local.first, local.second, peer.first, peer.second + 1 == 65536 ? 1 : peer.second + 1),
              platform::noSocket);
    platform::closeSocket(c.accepted);
    c.accepted = platform::noSocket;
    EXPECT_EQ(platform::acceptedSocket(local.first, local.second, peer.first, peer.second), platform::noSocket);
}

// cpp-httplib's own server, as the host runs it: a handler finds its connection by the request's endpoints,
// and a client that leaves ends the handler's wait long before the wait's own end.
TEST(PlatformNet, HttpHandlerFindsItsConnectionAndSeesItsClientLeave) {
    httplib::Server svr;
    std::atomic<bool> found{false};
    std::atomic<int> end{-1};
    svr.Get("/stream", [&](const httplib::Request & req, httplib::Response & res) {
        platform::Socket s = platform::acceptedSocket(req.local_addr, req.local_port, req.remote_addr, req.remote_port);
        found = s != platform::noSocket;
        res.set_chunked_content_provider("text/plain", [&, s](size_t, httplib::DataSink & sink) {
            sink.write("hi\n", 3);
            platform::Waker w;
            platform::WaitEnd e = platform::WaitEnd::timedOut;
            for (int i = 0; i < 3 && s != platform::noSocket && e == platform::WaitEnd::timedOut; ++i)
                e = platform::waitForWake(w, s, longWait);
            end = static_cast<int>(e);
            return false;
        });
    });
    int port = svr.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { svr.listen_after_bind(); });
    {
        httplib::Client c("127.0.0.1", port);
        std::string got;
        // the client reads the first line and hangs up
        auto r = c.Get("/stream", [&](const char * data, size_t n) {
            got.append(data, n);
            return got.find('\n') == std::string::npos;
        });
        EXPECT_EQ(got, "hi\n");
    }
    while (end == -1) std::this_thread::sleep_for(10ms);
    svr.stop();
    serving.join();
    EXPECT_TRUE(found);
    EXPECT_EQ(end, static_cast<int>(platform::WaitEnd::peerGone));
}

TEST(PlatformNet, FreePortBindsAndATakenPortIsRefused) {
    int port = platform::freeLoopbackPort();
    ASSERT_GT(port, 0);
    EXPECT_EQ(platform::bindError("127.0.0.1", port), 0);

    Listener holder;
    struct Case {
        const char * address;
        int port;
        int error;
        const char * text;
    };
    const Case cases[] = {
        {"127.0.0.1", holder.port(), EADDRINUSE, "Address already in use"},
        {"0.0.0.0", holder.port(), EADDRINUSE, "Address already in use"},
        {"192.0.2.1", port, EADDRNOTAVAIL, "Cannot assign requested address"},  // not this machine's
        {"127.0.0", port, EINVAL, "Invalid argument"},
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(std::string(k.address) + ":" + std::to_string(k.port));
        int error = platform::bindError(k.address, k.port);
        EXPECT_EQ(error, k.error);
        EXPECT_EQ(platform::socketErrorText(error), k.text);
    }
}

TEST(PlatformNet, Ipv4AddressesAreToldFromOtherText) {
    for (const char * yes : {"127.0.0.1", "0.0.0.0", "192.168.1.20", "255.255.255.255"}) EXPECT_TRUE(platform::isIpv4(yes)) << yes;
    for (const char * no : {"", "localhost", "127.0.0", "256.0.0.1", "::1", "1.2.3.4 "}) EXPECT_FALSE(platform::isIpv4(no)) << no;
}

TEST(PlatformNet, TimedExchangeCarriesBytesAndGivesUpAtTheDeadline) {
    Connection c;
    ASSERT_NE(c.client, platform::noSocket);
    ASSERT_NE(c.accepted, platform::noSocket);
    std::string big(1 << 20, 'a');  // more than a socket buffer holds
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    std::string got(big.size(), '\0');
    std::thread reader([&] { EXPECT_TRUE(platform::receiveAll(c.accepted, got.data(), got.size(), in(60s))); });
    EXPECT_TRUE(platform::sendAll(c.client, big.data(), big.size(), in(60s)));
    reader.join();
    EXPECT_EQ(got, big);

    char byte;
    EXPECT_FALSE(platform::receiveAll(c.client, &byte, 1, in(200ms)));  // a silent peer: the deadline ends it
    platform::closeSocket(c.accepted);
    c.accepted = platform::noSocket;
    EXPECT_FALSE(platform::receiveAll(c.client, &byte, 1, in(60s)));  // the peer's end

    int closed = platform::freeLoopbackPort();
    EXPECT_EQ(platform::connectBefore("127.0.0.1", closed, in(10s)), platform::noSocket);
    EXPECT_EQ(platform::connectBefore("no-such-host.invalid", 80, in(10s)), platform::noSocket);
}

}  // namespace
