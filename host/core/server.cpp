// serve(), the static files and handleEvents on top of cpp-httplib.
#include "server.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include <httplib.h>

#include "assets.h"
#include "events.h"
#include "core/paths.h"

namespace cuvara {

namespace {

constexpr int pingSeconds = 20;
// The server itself never gives up on a slow peer: streams are long-lived and a stalled reader only
// stalls its own task.
constexpr time_t noTimeoutSeconds = 7L * 24 * 3600;  // cpp-httplib waits in int milliseconds

// cpp-httplib's own pool has a fixed number of threads; this queue gives every connection its own.
class TaskPerRequest : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override {
        auto task = std::make_shared<std::function<void()>>(std::move(fn));
        try {
            std::thread([task] { (*task)(); }).detach();
        } catch (const std::system_error &) {
            (*task)();  // no thread to be had: serve it on the accepting thread rather than drop it
        }
    }
    void shutdown() override {}
};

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

// The socket of this request's connection, found by its two endpoints: cpp-httplib does not hand it to
// handlers, and the stream needs it to notice at once that the client has gone. -1 when not found.
int connectionSocket(const httplib::Request & req) {
    DIR * d = opendir("/proc/self/fd");
    if (!d) return -1;
    int found = -1;
    while (dirent * e = readdir(d)) {
        int fd = atoi(e->d_name);
        if (fd <= 2) continue;
        sockaddr_storage local{}, peer{};
        socklen_t ll = sizeof local, pl = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &ll) != 0) continue;
        if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &pl) != 0) continue;
        if (sameEndpoint(local, req.local_addr, req.local_port) && sameEndpoint(peer, req.remote_addr, req.remote_port)) {
            found = fd;
            break;
        }
    }
    closedir(d);
    return found;
}

// One event stream, from subscription to the client's departure.
bool streamEvents(int sock, const std::shared_ptr<Subscriber> & sub, httplib::DataSink & sink) {

    sink.write(": hi\n\n", 6);
    auto nextPing = std::chrono::steady_clock::now() + std::chrono::seconds(pingSeconds);
    std::string frames;
    for (;;) {
        frames.clear();
        for (const auto & e : sub->takeAll()) {
            frames += "data: ";
            frames += *e;
            frames += "\n\n";
        }
        if (!frames.empty() && !sink.write(frames.data(), frames.size())) return false;

        auto now = std::chrono::steady_clock::now();
        if (now >= nextPing) {
            if (!sink.write(": ping\n\n", 8)) return false;
            nextPing = now + std::chrono::seconds(pingSeconds);
            continue;
        }
        int waitMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(nextPing - now).count()) + 1;
        // The client never sends on a stream: hang-up or end of input on its socket means it has gone.
        pollfd fds[2] = {{sub->wakeFd(), POLLIN, 0}, {sock, POLLRDHUP, 0}};
        int n = poll(fds, sock >= 0 ? 2 : 1, waitMs);
        if (n > 0 && sock >= 0 && (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) return false;
    }
}

void handleEvents(const httplib::Request & req, httplib::Response & res) {
    std::string t = req.has_param("t") ? req.get_param_value("t") : "";
    if (!tokenMatches(t)) {
        res.status = 403;
        res.set_content("forbidden", "text/plain");
        return;
    }
    std::string error;
    // the page load this stream serves, so that its chat turns end with it (see the chat relay)
    std::string page = req.has_param("page") ? req.get_param_value("page") : "";
    std::shared_ptr<Subscriber> sub = subscribe(error, page);
    if (!sub) {
        res.status = 503;
        res.set_content("cannot open the event stream: " + error, "text/plain");
        return;
    }
    struct Leave {
        std::shared_ptr<Subscriber> s;
        ~Leave() { unsubscribe(s); }  // whatever ends the stream, even before it began; waiting events are dropped
    };
    std::shared_ptr<Leave> leave(new Leave{sub});
    res.set_header("Cache-Control", "no-cache");
    int sock = connectionSocket(req);
    res.set_chunked_content_provider("text/event-stream", [sock, leave](size_t, httplib::DataSink & sink) {
        streamEvents(sock, leave->s, sink);
        return false;  // the stream is over: close the connection
    });
}

void serveFile(const httplib::Request & req, httplib::Response & res) {
    std::string path = req.path;
    while (!path.empty() && path[0] == '/') path.erase(0, 1);
    if (path.empty() || path.back() == '/') path += "index.html";
    const Asset * a = findAsset(path);
    if (!a) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
    }
    res.set_content(reinterpret_cast<const char *>(a->data), a->size, contentTypeFor(path));
}

}  // namespace

Served serve(MethodTable table) {
    Served out;
    // Both live as long as the process: request tasks may still run while it ends.
    static const MethodTable * methods = nullptr;
    methods = new MethodTable(std::move(table));
    auto * svr = new httplib::Server;
    svr->new_task_queue = [] { return new TaskPerRequest; };
    svr->set_read_timeout(noTimeoutSeconds, 0);
    svr->set_write_timeout(noTimeoutSeconds, 0);
    svr->set_keep_alive_max_count(100000);
    // cpp-httplib listens with a backlog of 5, which turns away a burst of parallel calls; the listening
    // socket is caught here and given the system's full backlog once bound. TCP_NODELAY (inherited by every
    // accepted connection): a reply goes out as headers and body in two writes, and Nagle's algorithm would
    // hold the body back for the client's delayed acknowledgement, some 40 ms per call.
    static int listenSocket = -1;
    svr->set_socket_options([](socket_t sock) {
        int on = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        listenSocket = sock;
    });

    // Replies travel over loopback only: compressing them costs time and saves nothing. cpp-httplib has no
    // switch for it, so the client's offer of compressed encodings is dropped before routing (the request
    // object is the server's own, non-const one).
    svr->set_pre_routing_handler([](const httplib::Request & req, httplib::Response &) {
        const_cast<httplib::Request &>(req).headers.erase("Accept-Encoding");
        return httplib::Server::HandlerResponse::Unhandled;
    });

    auto call = [](const httplib::Request & req, httplib::Response & res) {
        HttpReply r = handleCall(*methods, req.method, req.get_header_value("X-Cuvara"), req.body);
        res.status = r.status;
        res.set_content(r.body, r.contentType);
    };
    svr->Post("/api/call", call);
    svr->Get("/api/call", call);
    svr->Put("/api/call", call);
    svr->Patch("/api/call", call);
    svr->Delete("/api/call", call);
    svr->Options("/api/call", call);
    svr->Get("/api/events", handleEvents);  // any HTTP method opens a stream
    svr->Post("/api/events", handleEvents);
    svr->Put("/api/events", handleEvents);
    svr->Patch("/api/events", handleEvents);
    svr->Delete("/api/events", handleEvents);
    svr->Options("/api/events", handleEvents);
    svr->Get("/.*", serveFile);

    int port = svr->bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        out.error = "listen tcp 127.0.0.1:0: cannot bind a loopback port";
        return out;
    }
    if (listenSocket >= 0) ::listen(listenSocket, SOMAXCONN);
    std::thread([svr] { svr->listen_after_bind(); }).detach();
    out.port = port;
    char address[160];
    snprintf(address, sizeof address, "http://127.0.0.1:%d/apps/cuvara/index.html?t=%s", port, accessToken.c_str());
    out.address = address;
    return out;
}

}  // namespace cuvara
