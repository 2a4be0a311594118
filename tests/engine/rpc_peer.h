// Small stand-ins for an engine worker on loopback: a one-connection peer that speaks the start of the
// engine's RPC wire (the hello, the device count, a device's memory) the way a worker of any version would.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace rpcpeer {

// A one-connection peer: accepts, reads the hello (command 14, length 24, 24 bytes) and acts.
class Peer {
public:
    using Act = std::function<void(int fd)>;
    explicit Peer(Act act) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd_, 4);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, act] {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            act(c);
            close(c);
        });
    }
    ~Peer() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    int port() const { return port_; }
    std::string text() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1, port_ = 0;
    std::thread thread_;
};

inline bool readExactly(int fd, void * out, size_t n) {
    auto * p = static_cast<uint8_t *>(out);
    for (size_t done = 0; done < n;) {
        ssize_t r = recv(fd, p + done, n - done, 0);
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

inline std::string le(uint64_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}

inline void sendAll(int fd, const std::string & s) { send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

// Reads one request: its command byte, and its payload after checking the length.
inline bool request(int fd, uint8_t & cmd, std::string & payload) {
    uint8_t head[9];
    if (!readExactly(fd, head, 9)) return false;
    cmd = head[0];
    uint64_t size = 0;
    for (int i = 8; i >= 1; --i) size = (size << 8) | head[i];
    if (size > 64) return false;
    payload.resize(size);
    return readExactly(fd, payload.data(), size);
}

// Answers like a worker of version major.minor.patch with `devices` devices of 2 GiB, 1 GiB of it free.
inline Peer::Act worker(uint8_t major, uint8_t minor, uint32_t devices, uint8_t patch = 3) {
    return [=](int fd) {
        uint8_t cmd = 0;
        std::string payload;
        if (!request(fd, cmd, payload) || cmd != 14 || payload.size() != 24) return;
        sendAll(fd, le(28, 8) + std::string{static_cast<char>(major), static_cast<char>(minor), static_cast<char>(patch), 0} + std::string(24, '\0'));
        while (request(fd, cmd, payload)) {
            if (cmd == 15) sendAll(fd, le(4, 8) + le(devices, 4));
            else if (cmd == 11) sendAll(fd, le(16, 8) + le(1ull << 30, 8) + le(2ull << 30, 8));
            else return;
        }
    };
}

}  // namespace rpcpeer
