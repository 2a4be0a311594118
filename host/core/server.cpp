// serve(), the static files and handleEvents on top of cpp-httplib.
#include "server.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "http_accept.h"  // before the library: see there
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

// One event stream, from subscription to the client's departure.
bool streamEvents(platform::Socket sock, const std::shared_ptr<Subscriber> & sub, httplib::DataSink & sink) {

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
        // The client never sends on a stream: its socket's end means it has gone.
        if (platform::waitForWake(sub->waker(), sock, waitMs) == platform::WaitEnd::peerGone) return false;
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
    // cpp-httplib does not hand handlers their socket, and the stream needs it to notice at once that the
    // client has gone; noSocket when not found.
    platform::Socket sock = platform::acceptedSocket(req.local_addr, req.local_port, req.remote_addr, req.remote_port);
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
    static platform::Socket listenSocket = platform::noSocket;
    svr->set_socket_options([](socket_t sock) {
        listenSocket = static_cast<platform::Socket>(sock);
        platform::prepareListener(listenSocket);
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
    if (listenSocket != platform::noSocket) platform::listenFully(listenSocket);
    std::thread([svr] { svr->listen_after_bind(); }).detach();
    out.port = port;
    char address[160];
    snprintf(address, sizeof address, "http://127.0.0.1:%d/apps/cuvara/index.html?t=%s", port, accessToken.c_str());
    out.address = address;
    return out;
}

}  // namespace cuvara
