// Implementation of the shared test helpers (POSIX only: tests run on Linux).
#include "testkit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

// Lets Linux tests drive real programs, from scratch folders and ports to child processes, HTTP
// requests and files for nginx and TLS. Child puts a program in its own process group and learns
// of its end in running(), the one place that calls waitpid; wait() polls that through wait_for,
// and run() adds a TempDir to capture the output. expect_streamed_chat joins free_port, Child,
// wait_http_ok, post_stream and SseLines into one check. Failures show as -1, false, an error
// text, an exception or a failed expectation, depending on the helper.
extern char ** environ;

namespace testkit {

std::string build_dir() { return CUVARA_BUILD_DIR; }
std::string engine_dir() { return CUVARA_ENGINE_DIR; }
std::string source_dir() { return CUVARA_SOURCE_DIR; }

TempDir::TempDir() {
    // mkdtemp overwrites the X characters in place, so this must be a writable array, not a
    // pointer to a literal.
    char tmpl[] = "/tmp/cuvara-test-XXXXXX";
    char * p = mkdtemp(tmpl);
    if (!p) throw std::runtime_error("mkdtemp failed");
    path_ = p;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick an unused port, which getsockname reads back. The socket is
    // closed before returning so that the caller's server can bind the number.
    a.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    int port = ntohs(a.sin_port);
    close(fd);
    return port;
}

std::string read_file(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string & path, const std::string & bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}

bool wait_for(const std::function<bool()> & ok, std::chrono::milliseconds limit, std::chrono::milliseconds step) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!ok()) {
        // The deadline is checked only after ok() has said no, so a zero limit still asks once and
        // a slow ok() can run past the limit.
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

// Lays extra over this process's environment; the map leaves one entry per name, with extra
// winning. Splitting at the first '=' keeps later ones in the value: "A=b=c" becomes A with "b=c".
static std::vector<std::string> merged_env(const std::map<std::string, std::string> & extra) {
    std::map<std::string, std::string> all;
    for (char ** e = environ; *e; ++e) {
        std::string kv = *e;
        size_t eq = kv.find('=');
        if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (auto & [k, v] : extra) all[k] = v;
    std::vector<std::string> out;
    for (auto & [k, v] : all) out.push_back(k + "=" + v);
    return out;
}

Child::Child(const std::vector<std::string> & argv, const std::map<std::string, std::string> & env,
             const std::string & out_path, const std::string & err_path) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.empty() ? "/dev/null" : out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.empty() ? "/dev/null" : err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group numbered with the child's own pid. kill() and the destructor
    // depend on it when they signal -pid_, which also reaches descendants still in that group.
    posix_spawnattr_setpgroup(&at, 0);
    std::vector<char *> args;
    for (auto & a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // args and envp hold bare pointers into argv and envs, so both must stay alive and unchanged
    // until posix_spawn returns.
    std::vector<std::string> envs = merged_env(env);
    std::vector<char *> envp;
    for (auto & e : envs) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must be a path to the program; program() can
    // look one up.
    int rc = posix_spawn(&pid, args[0], &fa, &at, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    pid_ = pid;
}

Child::~Child() {
    // Once collected, the pid may belong to another process, so nothing is signalled after that.
    // The wait following SIGKILL collects the child, leaving no zombie.
    if (pid_ > 0 && !reaped_) {
        ::kill(-pid_, SIGKILL);
        wait(std::chrono::seconds(10));
    }
}

bool Child::running() {
    if (reaped_) return false;
    int st = 0;
    // WNOHANG returns 0 at once while the child lives. An exit can be collected only once, so
    // reaped_ and status_ keep the answer for later calls.
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        // A child ended by signal 9 gives 128 + 9 = 137; no result here is negative, which leaves
        // -1 free for wait()'s time-out.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return true;
}

int Child::wait(std::chrono::milliseconds limit) {
    if (!wait_for([&] { return !running(); }, limit, std::chrono::milliseconds(10))) return -1;
    return status_;
}

void Child::kill(int sig) {
    if (pid_ > 0 && !reaped_) ::kill(-pid_, sig);
}

RunResult run(const std::vector<std::string> & argv, std::chrono::milliseconds limit,
              const std::map<std::string, std::string> & env) {
    TempDir tmp;
    RunResult r;
    {
        // The block ends before the files are read: after a time-out the destructor waits for the
        // killed child, so its output has settled. tmp outlives the block and keeps the files.
        Child c(argv, env, tmp / "out", tmp / "err");
        r.status = c.wait(limit);
        if (r.status == -1) c.kill();
    }
    r.out = read_file(tmp / "out");
    r.err = read_file(tmp / "err");
    return r;
}

bool wait_http_ok(int port, const std::string & path, std::chrono::milliseconds limit, Child * server) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_connection_timeout(1, 0);
    cli.set_read_timeout(5, 0);
    bool answered = false;
    wait_for([&] {
        auto res = cli.Get(path.c_str());
        answered = res && res->status == 200;
        // The poll also stops when the server has ended, so wait_for's result cannot tell success
        // from an early end; answered can.
        return answered || (server && !server->running());
    }, limit, std::chrono::milliseconds(100));
    return answered;
}

int post_stream(int port, const std::string & path, const std::map<std::string, std::string> & headers,
                const std::string & body, const std::function<bool(const char *, size_t)> & on_chunk,
                std::string * error, int read_timeout_s) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(read_timeout_s, 0);
    httplib::Request req;
    req.method = "POST";
    req.path = path;
    for (auto & [k, v] : headers) req.set_header(k.c_str(), v.c_str());
    if (!req.has_header("Content-Type")) req.set_header("Content-Type", "application/json");
    req.body = body;
    // Hands over the body piece by piece. When on_chunk returns false, httplib cancels the
    // request, send fails and the caller gets -1, whatever status had arrived.
    req.content_receiver = [&](const char * data, size_t n, uint64_t, uint64_t) { return on_chunk(data, n); };
    httplib::Response res;
    httplib::Error err = httplib::Error::Success;
    if (!cli.send(req, res, err)) {
        if (error) *error = httplib::to_string(err);
        return -1;
    }
    return res.status;
}

void expect_streamed_chat(const std::string & model) {
    // Declared before server and so destroyed after it: the server is killed before its log folder
    // is removed.
    TempDir logs;
    int port = free_port();
    Child server({engine_dir() + "/llama-server", "-m", model, "--host", "127.0.0.1", "--port",
                  std::to_string(port), "-c", "512", "-np", "1", "-t", "2", "--no-webui"},
                 {}, logs / "out", logs / "err");
    // Passing &server ends the wait early if the process exits while loading. ASSERT leaves only
    // this function, not the calling test.
    ASSERT_TRUE(wait_http_ok(port, "/health", std::chrono::seconds(120), &server)) << read_file(logs / "err");

    nlohmann::json body = {{"messages", nlohmann::json::array({{{"role", "user"}, {"content", "Hello there"}}})},
                 {"stream", true}, {"max_tokens", 12}, {"seed", 1}};
    SseLines sse;
    int chunks = 0;
    bool done = false;
    std::string error;
    int status = post_stream(port, "/v1/chat/completions", {}, body.dump(), [&](const char * data, size_t n) {
        sse.feed(data, n, [&](const std::string & payload) {
            // "[DONE]" is not JSON, so it has to be caught before the parse.
            if (payload == "[DONE]") { done = true; return; }
            nlohmann::json j = nlohmann::json::parse(payload);
            if (j.contains("choices")) ++chunks;
        });
        return true;
    }, &error);
    EXPECT_EQ(status, 200) << error;
    EXPECT_TRUE(done) << "no [DONE] after " << chunks << " chunks";
    EXPECT_GT(chunks, 1);
}

std::string make_model(const std::string & dir, const std::string & name, const tiny::ModelSpec & spec) {
    std::string path = dir + "/" + name;
    std::string err = tiny::write_model(spec, path);
    // ASSERT cannot be used in a function that returns a value, so the path comes back even after
    // a failure.
    EXPECT_EQ(err, "") << "writing fixture model " << path;
    return path;
}

// Pieces may split a line anywhere, so bytes collect in pending_ until a newline completes them.
// Feeding "data: a\nda" calls on_data with "a" and keeps "da"; feeding "ta: b\n" next gives "b".
// Lines with another prefix are passed over.
void SseLines::feed(const char * data, size_t n, const std::function<void(const std::string &)> & on_data) {
    pending_.append(data, n);
    size_t start = 0;
    for (;;) {
        size_t nl = pending_.find('\n', start);
        if (nl == std::string::npos) break;
        std::string line = pending_.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("data:", 0) == 0) {
            std::string payload = line.substr(5);
            if (!payload.empty() && payload[0] == ' ') payload.erase(0, 1);
            on_data(payload);
        }
        start = nl + 1;
    }
    pending_.erase(0, start);
}

std::string program(const std::string & name) {
    // An unset PATH leaves an empty first entry, which the loop skips. The system folders come
    // last, so PATH wins.
    std::string dirs = std::string(getenv("PATH") ? getenv("PATH") : "") + ":/usr/sbin:/usr/bin:/sbin:/bin";
    std::istringstream parts(dirs);
    for (std::string d; std::getline(parts, d, ':');)
        if (!d.empty() && access((d + "/" + name).c_str(), X_OK) == 0) return d + "/" + name;
    return name;
}

namespace {

std::string run_openssl(const std::vector<std::vector<std::string>> & steps) {
    // Stops at the first step that fails or times out, since a later step may read files an
    // earlier one wrote.
    for (const auto & argv : steps) {
        auto r = run(argv, std::chrono::seconds(60));
        if (r.status != 0) return "openssl failed: " + r.err;
    }
    return "";
}

}  // namespace

std::string nginx_http_head(const std::string & d) {
    std::string c;
    if (geteuid() == 0) c += "user root root;\n";  // workers must read the 0700 temporary folder
    c += "worker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d + "/error.log;\n";
    c += "events { worker_connections 64; }\n";
    c += "http {\n";
    c += "  log_format dl '$status|$request_uri|$http_range|$http_if_range|$http_user_agent';\n";
    c += "  access_log " + d + "/access.log dl;\n";
    // Without these lines nginx uses folders fixed when it was built, which an ordinary user often
    // cannot write.
    for (const char * t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        c += std::string("  ") + t + "_temp_path " + d + "/tmp/" + t + ";\n";
    c += "  default_type application/octet-stream;\n";
    // The http block stays open: the caller adds its server blocks and the closing brace.
    return c;
}

// RSA keys, not elliptic-curve ones: Wine's certificate check refuses an ECDSA signature whose r or s has a
// leading zero byte (about one signature in 128), which made a whole suite's downloads fail now and then.
std::string make_ca(const std::string & dir, const std::string & stem, const std::string & name) {
    const std::string d = dir + "/" + stem;
    return run_openssl({{program("openssl"), "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + ".key",
                         "-out", d + ".pem", "-days", "2", "-subj", "/CN=" + name,
                         "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                         "keyUsage=critical,keyCertSign,cRLSign"}});
}

std::string make_server_certificate(const std::string & dir, const std::string & ca, const std::string & stem,
                                    const std::string & names) {
    const std::string d = dir + "/" + stem, c = dir + "/" + ca;
    write_file(d + ".ext", "subjectAltName=" + names + "\nbasicConstraints=CA:FALSE\n"
                           "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n");
    // First a key and a signing request, then the CA's signature with the extensions from the .ext
    // file. make_ca must have run before, with the same dir and with ca as its stem.
    return run_openssl({
        {program("openssl"), "req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + ".key", "-out", d + ".csr",
         "-subj", "/CN=" + stem},
        {program("openssl"), "x509", "-req", "-in", d + ".csr", "-CA", c + ".pem", "-CAkey", c + ".key",
         "-CAcreateserial", "-out", d + ".pem", "-days", "2", "-extfile", d + ".ext"},
    });
}

}  // namespace testkit
