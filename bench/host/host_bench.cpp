// Round trips of the host's call endpoint and event throughput, next to the same client's round trip to
// llama-server's /health on this machine. Prints figures; asserts nothing.
// Usage: host_bench BUILD_DIR   (BUILD_DIR holds cuvara, engine/llama-server and tests/tiny-model)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

// posix_spawn gives the child exactly the environment it is passed, so startProgram copies this
// list before adding its own entries.
extern char ** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A file that cannot be opened gives an empty string, so main can poll the host's output before
// anything has been written to it.
std::string readFile(const std::string & p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Starts a program in its own process group with extra environment; output to files.
pid_t startProgram(const std::vector<std::string> & argv, const std::vector<std::string> & env,
                   const std::string & out) {
    std::vector<std::string> envs;
    for (char ** e = environ; *e; ++e) envs.push_back(*e);
    for (auto & e : env) envs.push_back(e);
    // These arrays point into the strings of argv and envs, so envs must be complete by now: a
    // later push_back could move its strings and leave ev dangling. Each array ends in a null
    // pointer, which is how posix_spawn finds its end.
    std::vector<char *> a, ev;
    for (auto & s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    for (auto & s : envs) ev.push_back(const_cast<char *>(s.c_str()));
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The opens take effect in the child, on descriptors 1 and 2. main later searches the first
    // file for the host's address and prints the .err file when llama-server does not come up.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    // No group number is set, so the default of 0 applies and the child leads a new group whose id
    // is its own pid. main's kill(-pid) at the end depends on this.
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must be a path to the program. It returns an
    // error number, 0 meaning success; a failure ends the whole benchmark.
    if (posix_spawn(&pid, a[0], &fa, &at, a.data(), ev.data()) != 0) {
        fprintf(stderr, "cannot start %s\n", a[0]);
        exit(1);
    }
    return pid;
}

int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still 0, which asks the kernel for an unused one. getsockname
    // then reads the choice back in network byte order, and closing the socket frees the number
    // for llama-server to bind.
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

struct Figures { double median, p99; };

// Takes a copy, so sorting leaves the caller's samples in order. It needs at least one sample,
// since size() - 1 wraps around on an empty vector. With 4000 samples the median is the one at
// index 2000 and p99 the one at index 3960.
Figures summarise(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// `total` requests spread over `clients` threads, each with its own kept-alive connection.
Figures roundTrips(int port, int clients, int total, const std::function<bool(httplib::Client &)> & once) {
    // Each thread appends to its own inner vector and the outer one keeps its size while they run,
    // so the samples need no lock. The failure count is shared and therefore atomic.
    std::vector<std::vector<double>> times(clients);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            httplib::Client cli("127.0.0.1", port);
            cli.set_keep_alive(true);
            cli.set_tcp_nodelay(true);  // as browsers do: headers and body leave at once
            // These 20 requests are neither timed nor checked; they keep the cost of connecting
            // out of the figures.
            for (int i = 0; i < 20; ++i) once(cli);  // warm the connection
            // Integer division: 4000 requests over 16 clients make 250 each, and the remainder of
            // an uneven split is dropped.
            for (int i = 0; i < total / clients; ++i) {
                auto t0 = Clock::now();
                // A failed request is still timed, so the figures include it whenever the count
                // below is printed.
                if (!once(cli)) ++failures;
                times[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
        });
    }
    for (auto & t : threads) t.join();
    if (failures) fprintf(stderr, "  (%d failed requests)\n", failures.load());
    std::vector<double> all;
    for (auto & v : times) all.insert(all.end(), v.begin(), v.end());
    return summarise(all);
}

// Counts "data: " frames on a raw event-stream connection.
class StreamCounter {
public:
    StreamCounter(int port, const std::string & token) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        std::string req = "GET /api/events?t=" + token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
        // The reader starts last, once fd_ is connected, because it reaches fd_ and both counters
        // through this.
        thread_ = std::thread([this] {
            char buf[65536];
            std::string carry;
            for (;;) {
                ssize_t n = recv(fd_, buf, sizeof buf, 0);
                if (n <= 0) return;
                carry.append(buf, static_cast<size_t>(n));
                size_t pos = 0, hit;
                while ((hit = carry.find("data: ", pos)) != std::string::npos) {
                    ++count;
                    pos = hit + 6;
                }
                // A line starting with a colon is a comment in an event stream. This one shows
                // that the server has begun to answer the stream, and main waits for it before
                // emitting anything.
                if (carry.find(": hi") != std::string::npos) hello = true;
                carry.erase(0, carry.size() > 6 ? carry.size() - 6 : 0);
            }
        });
    }
    ~StreamCounter() {
        // The order matters: shutdown makes the blocked recv return so that the thread ends, join
        // waits for that, and only then is the descriptor closed, so the thread cannot read from a
        // reused number.
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    std::atomic<long> count{0};
    std::atomic<bool> hello{false};
private:
    int fd_ = -1;
    std::thread thread_;
};

}  // namespace

int main(int argc, char ** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: host_bench BUILD_DIR\n");
        return 1;
    }
    // Line buffering shows each row as soon as it is measured, even when the output goes to a pipe
    // or a file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string build = argv[1];
    char tmpl[] = "/tmp/cuvara-bench-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array.
    std::string tmp = mkdtemp(tmpl);

    // the host, headless, with its test hooks (test.emit drives the event figures)
    pid_t host = startProgram({build + "/cuvara"}, {"HOME=" + tmp, "CUVARA_NO_WINDOW=1", "CUVARA_TEST_HOOKS=1"},
                              tmp + "/host.out");
    std::smatch m;
    std::regex line(R"(127\.0\.0\.1:(\d+)/apps/cuvara/index\.html\?t=([0-9a-f]{32}))");
    std::string text;
    // Up to 300 tries 20 ms apart, about 6 seconds. The pattern wants all 32 hex digits of the
    // token, so a half-written line does not match. The matches in m point into text, which must
    // stay unchanged until the port and token are copied out.
    for (int i = 0; i < 300 && !std::regex_search(text = readFile(tmp + "/host.out"), m, line); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (m.empty()) {
        fprintf(stderr, "the host did not start\n");
        return 1;
    }
    int hostPort = std::stoi(m[1]);
    std::string token = m[2];

    // llama-server on a fixture model, the reference (with enough HTTP threads for 16 kept-alive clients:
    // its default pool would serve only a few of them at a time)
    std::string model = tmp + "/tiny.gguf";
    if (system((build + "/tests/tiny-model " + model + " >/dev/null").c_str()) != 0) {
        fprintf(stderr, "cannot make the fixture model\n");
        return 1;
    }
    int enginePort = freePort();
    pid_t engine = startProgram({build + "/engine/llama-server", "-m", model, "--host", "127.0.0.1", "--port",
                                 std::to_string(enginePort), "-c", "256", "--threads-http", "32"}, {}, tmp + "/engine.out");
    {
        httplib::Client c("127.0.0.1", enginePort);
        bool up = false;
        // Up to 600 tries with 100 ms between them, so at least a minute. A refused connection and
        // a status other than 200 both count as not ready yet.
        for (int i = 0; i < 600 && !up; ++i) {
            auto r = c.Get("/health");
            up = r && r->status == 200;
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!up) {
            fprintf(stderr, "llama-server did not come up: %s\n", readFile(tmp + "/engine.out.err").c_str());
            return 1;
        }
    }

    const int total = 4000;
    httplib::Headers auth = {{"X-Cuvara", token}};
    auto call = [&](const char * body) {
        // body is captured by value because call's parameter is gone once the lambda is returned;
        // auth is captured by reference and outlives each use.
        return [&, body](httplib::Client & c) {
            auto r = c.Post("/api/call", auth, body, "application/json");
            return r && r->status == 200;
        };
    };
    auto health = [](httplib::Client & c) {
        auto r = c.Get("/health");
        return r && r->status == 200;
    };
    {
        httplib::Client c("127.0.0.1", hostPort);
        // Stores the value that the store.get rows read back, so this has to come before the
        // measurements.
        c.Post("/api/call", auth, R"({"method":"store.set","args":{"ns":"cuvara","key":"cfg","value":{"theme":"dark","temp":0.7}}})",
               "application/json");
    }

    printf("Round trip over loopback, %d requests each, kept-alive connections (microseconds)\n", total);
    printf("%-24s %8s %12s %10s %12s %10s\n", "request", "clients", "median", "p99", "/health med", "ratio");
    for (int clients : {1, 16}) {
        fprintf(stderr, "measuring with %d client(s)...\n", clients);
        // The reference is measured anew for each client count, so a ratio compares equal loads:
        // 2.00x means twice the median of /health with as many clients.
        Figures ref = roundTrips(enginePort, clients, total, health);
        struct Row { const char * name; const char * body; };
        for (Row r : {Row{"cuvara.jobs", R"({"method":"cuvara.jobs"})"},
                      Row{"store.get", R"({"method":"store.get","args":{"ns":"cuvara","key":"cfg"}})"}}) {
            Figures f = roundTrips(hostPort, clients, total, call(r.body));
            printf("%-24s %8d %12.1f %10.1f %12.1f %9.2fx\n", r.name, clients, f.median, f.p99, ref.median,
                   f.median / ref.median);
        }
        // the same server's bare HTTP cost, without a call: a GET answered 404
        Figures bare = roundTrips(hostPort, clients, total, [](httplib::Client & c) {
            auto r = c.Get("/missing");
            // Here 404 is the expected answer, so it counts as success.
            return r && r->status == 404;
        });
        printf("%-24s %8d %12.1f %10.1f %12.1f %9.2fx\n", "host GET 404 (no call)", clients, bare.median, bare.p99,
               ref.median, bare.median / ref.median);
        printf("%-24s %8d %12.1f %10.1f\n", "llama-server /health", clients, ref.median, ref.p99);
    }

    // The same call sent the way a browser sends a small POST: request line, headers and body in one write
    // (cpp-httplib's client writes the body separately, which costs the server a second wake-up).
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(hostPort));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        std::string body = R"({"method":"cuvara.jobs"})";
        // HTTP/1.1 keeps a connection open unless told otherwise, so one socket carries all the
        // requests and this text is built only once.
        std::string req = "POST /api/call HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Cuvara: " + token +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
        std::vector<double> us;
        char buf[4096];
        for (int i = 0; i < total + 20; ++i) {
            auto t0 = Clock::now();
            send(fd, req.data(), req.size(), MSG_NOSIGNAL);
            std::string got;
            // The end of the reply is recognised by the last characters of its JSON rather than by
            // parsing Content-Length.
            while (got.find("\n}\n") == std::string::npos && got.find("]}\n") == std::string::npos) {
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, static_cast<size_t>(n));
            }
            // The first 20 rounds only warm the connection, which leaves 4000 samples.
            if (i >= 20) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        close(fd);
        Figures f = summarise(us);
        printf("%-24s %8d %12.1f %10.1f   (one-write POST, raw socket)\n", "cuvara.jobs", 1, f.median, f.p99);
    }

    // events: bursts within a queue's room, each delivered to all 8 streams before the next
    {
        std::vector<std::unique_ptr<StreamCounter>> streams;
        // Held by pointer because a StreamCounter cannot move: its thread keeps using the address
        // it was started with.
        for (int i = 0; i < 8; ++i) streams.push_back(std::make_unique<StreamCounter>(hostPort, token));
        for (auto & s : streams)
            while (!s->hello) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        httplib::Client c("127.0.0.1", hostPort);
        c.set_keep_alive(true);
        c.set_tcp_nodelay(true);
        // 100 bursts of 400 make 40000 events per stream, or 320000 deliveries over the 8 streams.
        const int bursts = 100, each = 400;
        std::string body = std::string(R"({"method":"test.emit","args":{"name":"cuvara-job","count":)") +
                           std::to_string(each) + R"(,"tag":")" + std::string(200, 'x') + "\"}}";
        auto t0 = Clock::now();
        for (int b = 1; b <= bursts; ++b) {
            c.Post("/api/call", auth, body, "application/json");
            // count runs on across bursts, so the target is a running total: after the third burst
            // each stream must have reached 1200.
            for (auto & s : streams)
                while (s->count < static_cast<long>(b) * each) std::this_thread::yield();
        }
        double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        long delivered = 0;
        for (auto & s : streams) delivered += s->count;
        printf("\nEvents: %d events (about 260 bytes each) to 8 streams in %.2f s: %.0f events/s delivered "
               "(%.0f per stream)\n", bursts * each, secs, delivered / secs, delivered / secs / 8);
    }

    // A negative pid signals the whole process group set up by startProgram. SIGTERM, unlike
    // SIGKILL, can be handled, so the host has the chance to shut down by itself.
    kill(-engine, SIGKILL);
    kill(-host, SIGTERM);
    // Both processes are waited for before their directory is removed, so neither is still writing
    // there.
    waitpid(engine, nullptr, 0);
    waitpid(host, nullptr, 0);
    std::string rm = "rm -rf " + tmp;
    if (system(rm.c_str()) != 0) return 1;
    return 0;
}
