// The site the transfer suite downloads from, started and stopped by CTest around it (the suite may run
// under Wine, where it cannot start a Linux nginx itself). `transfer_site up DIR` makes a CA and the
// certificates with openssl, the files, a stand-in and nginx's config in DIR, starts both servers in the
// background and writes their ports to DIR/ports; `transfer_site down DIR` stops them and removes DIR.
//
// nginx serves on localhost (a certificate's IP address means nothing to Wine's name check):
//   main port     certificate for localhost by the test CA (DIR/ca.pem): /files/, /moved/ (a redirect),
//                 /cut/ and /stall/ (proxied to the stand-in)
//   stranger port certificate for localhost by another CA
//   misnamed port certificate for another name by the test CA
// The stand-in answers what nginx cannot on demand: /cut/ sends fewer bytes than its Content-Length and
// closes, /stall/ sends a few bytes and then nothing while the connection stays open.
#include "testkit.h"
#include "site_bytes.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <poll.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;
using testkit::write_file;

namespace {

constexpr size_t cutLength = 1 << 20, cutSent = 300000;  // bytes the cut body promises and sends

int fail(const std::string & what) {
    fprintf(stderr, "transfer_site: %s\n", what.c_str());
    return 1;
}

void sendAll(int fd, const std::string & bytes) {
    for (size_t at = 0; at < bytes.size();) {
        ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += size_t(n);
    }
}

void answer(int fd) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, size_t(n));
    }
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                             std::to_string(cutLength) + "\r\nConnection: close\r\n\r\n";
    if (request.find(" /stall/") != std::string::npos) {
        sendAll(fd, head + std::string(4096, 's'));
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 600 * 1000);  // until the other side gives up
    } else {
        sendAll(fd, head + std::string(cutSent, 'c'));
    }
    close(fd);
}

// The stand-in's loop, in its own process; a thread per connection, so a stall holds up nothing else.
[[noreturn]] void standIn(int listener) {
    for (;;) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        std::thread(answer, fd).detach();
    }
}

int listenOn(int & port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 16) != 0) return -1;
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// Starts a program in the background, detached from this one, its output in files.
pid_t spawnDetached(const std::vector<std::string> & argv, const std::string & out) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    setsid();
    int null = open("/dev/null", O_RDONLY), log = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(null, 0);
    dup2(log, 1);
    dup2(log, 2);
    std::vector<char *> args;
    for (const auto & a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

std::string config(const std::string & d, int port, int stranger, int misnamed, int standin) {
    std::string c = testkit::nginx_http_head(d);
    auto server = [&](int p, const std::string & cert) {
        c += "  server {\n    listen 127.0.0.1:" + std::to_string(p) + " ssl;\n    server_name localhost;\n";
        c += "    ssl_certificate " + d + "/" + cert + ".pem;\n    ssl_certificate_key " + d + "/" + cert + ".key;\n";
        c += "    root " + d + "/www;\n";
    };
    server(port, "server");
    c += "    location /moved/ { return 302 https://localhost:" + std::to_string(port) + "/files/whole.bin; }\n";
    for (const char * l : {"/cut/", "/stall/"})
        c += std::string("    location ") + l + " { proxy_pass http://127.0.0.1:" + std::to_string(standin) +
             "; proxy_buffering off; proxy_read_timeout 600s; }\n";
    c += "  }\n";
    server(stranger, "stranger");
    c += "  }\n";
    server(misnamed, "misnamed");
    c += "  }\n";
    c += "}\n";
    return c;
}

int up(const std::string & d) {
    fs::remove_all(d);
    fs::create_directories(d + "/tmp");
    fs::create_directories(d + "/www/files");
    for (const auto & [ca, name] : {std::pair{"ca", "Cuvara test CA"}, std::pair{"other", "Another test CA"}})
        if (std::string err = testkit::make_ca(d, ca, name); !err.empty()) return fail(err);
    for (const auto & [ca, stem, names] : {std::tuple{"ca", "server", "DNS:localhost"},
                                           std::tuple{"other", "stranger", "DNS:localhost"},
                                           std::tuple{"ca", "misnamed", "DNS:elsewhere.invalid"}})
        if (std::string err = testkit::make_server_certificate(d, ca, stem, names); !err.empty()) return fail(err);
    // an odd size leaves a partial last block
    write_file(d + "/www/files/whole.bin", siteBytes((3u << 20) + 517, 7));

    int standinPort = 0;
    int listener = listenOn(standinPort);
    if (listener < 0) return fail("the stand-in cannot listen");
    int ports[3];
    for (int & p : ports) p = testkit::free_port();
    write_file(d + "/nginx.conf", config(d, ports[0], ports[1], ports[2], standinPort));

    pid_t standin = fork();
    if (standin == 0) {
        setsid();
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        standIn(listener);
    }
    close(listener);
    write_file(d + "/standin.pid", std::to_string(standin));
    pid_t nginx = spawnDetached({testkit::program("nginx"), "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off;"},
                                d + "/nginx.out");
    write_file(d + "/nginx.run.pid", std::to_string(nginx));
    for (int p : ports)
        if (!testkit::wait_for([&] {
                int fd = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                a.sin_port = htons(uint16_t(p));
                bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
                close(fd);
                return ok;
            }, std::chrono::seconds(20)))
            return fail("nginx did not start: " + testkit::read_file(d + "/nginx.out") +
                        testkit::read_file(d + "/error.log"));
    write_file(d + "/ports", std::to_string(ports[0]) + " " + std::to_string(ports[1]) + " " +
                                 std::to_string(ports[2]) + "\n");
    return 0;
}

// Ends a process started by `up` and everything it started (each leads a session and group of its own).
void stop(const std::string & pidFile) {
    std::ifstream in(pidFile);
    long pid = 0;
    if (in >> pid && pid > 1) kill(-pid_t(pid), SIGKILL);
}

int down(const std::string & d) {
    stop(d + "/nginx.run.pid");
    stop(d + "/standin.pid");
    std::error_code ignored;
    fs::remove_all(d, ignored);
    return 0;
}

}  // namespace

int main(int argc, char ** argv) {
    if (argc != 3) return fail("usage: transfer_site up|down DIR");
    const std::string what = argv[1], dir = argv[2];
    if (what == "up") return up(dir);
    if (what == "down") return down(dir);
    return fail("usage: transfer_site up|down DIR");
}
