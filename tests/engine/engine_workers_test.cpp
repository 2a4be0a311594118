// A model spread over workers, all on this machine: `cuvara --worker` processes on loopback ports serve the
// real ggml-rpc-server, and a headless `cuvara` pours fixture models over them with the real llama-server.
// Covers where a worker listens and what it warns, its refused starts, its restarts and its end with its
// host; and for the host, admitting workers (silent, incompatible), the spread load's devices, streamed
// replies, corking, a worker killed or frozen mid-reply, and the status rows of the workers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <thread>

#include "../host/host_fixture.h"
#include "rpc_peer.h"
#include "testkit.h"

using namespace std::chrono_literals;
using hosttest::Host;
using hosttest::Stream;
using hosttest::childrenNamed;
using hosttest::doneOf;
using hosttest::engineEvent;
using hosttest::messages;
using hosttest::waitEvent;
using hosttest::waitGone;
using nlohmann::json;

namespace {

const std::string dash = "\xe2\x80\x94";

std::string lostMessage(const std::string & address) {
    return "worker " + address + " stopped answering " + dash + " pour the bottle again without it";
}

// Whether something listens on TCP `hexAddress` ("0100007F" for 127.0.0.1) and `port`.
bool listening(const std::string & hexAddress, int port) {
    char want[32];
    snprintf(want, sizeof want, "%s:%04X", hexAddress.c_str(), port);
    std::string table = testkit::read_file("/proc/net/tcp");
    std::regex row(std::string(R"(^\s*\d+:\s+)") + want + R"(\s+\S+\s+0A\s)", std::regex::multiline);
    return std::regex_search(table, row);
}

bool portFree(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// One `cuvara --worker` with a home of its own.
class Worker {
public:
    explicit Worker(std::vector<std::string> args = {}, int port = 0) : port_(port ? port : testkit::free_port()) {
        std::vector<std::string> argv = {testkit::build_dir() + "/cuvara", "--worker"};
        if (args.empty()) args = {"--listen", "127.0.0.1:" + std::to_string(port_)};
        argv.insert(argv.end(), args.begin(), args.end());
        child_ = std::make_unique<testkit::Child>(argv, hosttest::Env{{"HOME", home_.path()}, {"XDG_CACHE_HOME", ""}},
                                                  home_ / "out", home_ / "err");
    }
    // Waits for the line that says where it listens; that line, or "" when it ended or took too long.
    std::string waitListening(std::chrono::milliseconds limit = 60s) {
        std::string line;
        testkit::wait_for([&] {
            std::string out = out_();
            if (out.find('\n') != std::string::npos) line = out.substr(0, out.find('\n'));
            return !line.empty() || !child_->running();
        }, limit);
        return line;
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    testkit::Child & process() { return *child_; }
    std::string err() { return testkit::read_file(home_ / "err"); }
    const std::string & home() const { return home_.path(); }
    // The worker's engine process (0 when none runs).
    int engine() {
        auto pids = childrenNamed(child_->pid(), {"ggml-rpc-server"});
        return pids.size() == 1 ? pids[0] : 0;
    }

private:
    std::string out_() { return testkit::read_file(home_ / "out"); }
    testkit::TempDir home_;
    int port_;
    std::unique_ptr<testkit::Child> child_;
};

auto firstTokenOf(const std::string & id) {
    return [id](const json & e) { return e["name"] == "cuvara-token" && e["detail"]["id"] == id; };
}

// The status rows of the workers, by address.
std::map<std::string, json> workerRows(Host & host, const std::vector<std::string> & asked) {
    std::map<std::string, json> rows;
    json status = host.call("cuvara.status", {{"workers", asked}});
    EXPECT_EQ(status["ok"], true) << status.dump();
    for (const json & w : status["value"]["workers"]) rows[w["address"]] = w;
    for (const std::string & a : asked)
        if (!rows.count(a)) rows[a] = json{{"state", "not listed"}};
    return rows;
}

// ---- the worker mode ----

TEST(WorkerMode, ListensWhereToldAndWarnsBeyondLoopback) {
    struct Case { std::string what; std::vector<std::string> args; int port; std::string hexAddress; bool warns; };
    int p1 = testkit::free_port(), p2 = testkit::free_port();
    const std::vector<Case> cases = {
        {"loopback, named", {"--listen", "127.0.0.1:" + std::to_string(p1), "--threads", "1"}, p1, "0100007F", false},
        {"every address", {"--listen", "0.0.0.0:" + std::to_string(p2)}, p2, "00000000", true},
        {"the default", {"--threads", "1"}, 50052, "0100007F", false},
    };
    for (const Case & c : cases) {
        if (!portFree(c.port)) {
            std::cerr << "note: port " << c.port << " is taken on this machine; \"" << c.what << "\" not checked\n";
            continue;
        }
        Worker w(c.args, c.port);
        std::string ip = c.hexAddress == "00000000" ? "0.0.0.0" : "127.0.0.1";
        EXPECT_EQ(w.waitListening(), "Cuvara worker listening on " + ip + ":" + std::to_string(c.port))
            << c.what << w.err();
        EXPECT_TRUE(listening(c.hexAddress, c.port)) << c.what;
        if (c.hexAddress != "00000000") {
            EXPECT_FALSE(listening("00000000", c.port)) << c.what;
        }
        bool warned = w.err().find("has no password") != std::string::npos;
        EXPECT_EQ(warned, c.warns) << c.what << w.err();
        // the engine keeps its tensor cache in Cuvara's cache folder
        EXPECT_TRUE(std::filesystem::is_directory(w.home() + "/.cache/Cuvara/rpc")) << c.what;
        w.process().kill(SIGTERM);
        EXPECT_EQ(w.process().wait(10s), 0) << c.what;
    }
}

TEST(WorkerMode, RefusedStarts) {
    int busy = testkit::free_port();
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(busy));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 1), 0);

    struct Case { std::vector<std::string> args; int status; std::string says; };
    const std::vector<Case> cases = {
        {{"--listen", "127.0.0.1:" + std::to_string(busy)}, 1,
         "cannot listen on 127.0.0.1:" + std::to_string(busy) + ": Address already in use"},
        {{"--listen", "nowhere"}, 2, "--listen takes an IPv4 address and a port"},
        {{"--listen", "localhost:5000"}, 2, "--listen takes an IPv4 address and a port"},
        {{"--threads", "0"}, 2, "--threads takes a number from 1 to 256"},
        {{"--threads"}, 2, "unknown worker argument \"--threads\""},
        {{"--port", "5"}, 2, "unknown worker argument \"--port\""},
    };
    for (const Case & c : cases) {
        std::vector<std::string> argv = {testkit::build_dir() + "/cuvara", "--worker"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        testkit::TempDir home;
        testkit::RunResult r = testkit::run(argv, 30s, {{"HOME", home.path()}});
        EXPECT_EQ(r.status, c.status) << c.args[0] << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << c.args[0];
    }
    close(holder);
}

TEST(WorkerMode, RestartsItsEngineAndEndsWithItsHost) {
    Worker w;
    ASSERT_NE(w.waitListening(), "") << w.err();
    Host host;
    int first = w.engine();
    ASSERT_GT(first, 0);
    kill(first, SIGKILL);
    std::string state;
    testkit::wait_for([&] {
        state = workerRows(host, {w.address()})[w.address()]["state"];
        return state == "ready";
    }, 20s, 100ms);
    EXPECT_EQ(state, "ready") << w.err();
    int second = w.engine();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_NE(w.err().find("starting it again"), std::string::npos) << w.err();

    w.process().kill(SIGKILL);  // the engine goes with its worker, however the worker ends
    EXPECT_TRUE(waitGone(second, 5s));
}

// ---- the host with workers ----
// The turns here are greedy: a fixture model's random picks can end on part of a UTF-8 character, and the server
// refuses such a reply at its end; a greedy reply is the same whole text on every run.

class Spread : public ::testing::Test {
protected:
    void SetUp() override {
        for (Worker * w : {&a, &b}) ASSERT_NE(w->waitListening(), "") << w->err();
        stream = std::make_unique<Stream>(host.port(), host.token());
        ASSERT_TRUE(stream->waitHello(10s));
        std::string cellar = host.home() + "/Cuvara/Cellar";
        std::filesystem::create_directories(cellar);
        tiny::ModelSpec spec;
        spec.type = GGML_TYPE_Q8_0;
        model = testkit::make_model(cellar, "spread.gguf", spec);
    }

    json pour(const std::vector<std::string> & workers, int stall = 60) {
        return host.call("cuvara.load", {{"path", model}, {"ctx", 1024}, {"threads", 1}, {"turbo", false},
                                         {"workers", workers}, {"stall", stall}});
    }

    // Starts a long reply and waits for its first words.
    void startReply(const std::string & id) {
        json r = host.call("cuvara.chat", {{"id", id}, {"messages", messages("Go on forever.")},
                                           {"params", {{"max_tokens", 4000}, {"temperature", 0}}}});
        ASSERT_EQ(r["ok"], true) << r.dump();
        ASSERT_TRUE(waitEvent(*stream, 0, firstTokenOf(id)));
    }

    json doneDetail(const std::string & id) {
        auto at = waitEvent(*stream, 0, doneOf(id), 90s);
        return at ? stream->events()[*at]["detail"] : json();
    }

    Worker a, b;
    Host host;
    std::unique_ptr<Stream> stream;
    std::string model;
};

TEST_F(Spread, PourChatCorkAndLoseAWorker) {
    // both answer before anything is poured
    auto rows = workerRows(host, {a.address(), b.address()});
    for (Worker * w : {&a, &b}) {
        json row = rows[w->address()];
        EXPECT_EQ(row["state"], "ready") << row.dump();
        EXPECT_EQ(row["version"], "6.0.0");
        EXPECT_GT(row["mem"].get<int64_t>(), 0);
        EXPECT_GT(row["free"].get<int64_t>(), 0);
        EXPECT_EQ(row["error"], "");
    }

    // ---- pour over both: each holds a share of the model ----
    json r = pour({a.address(), b.address()});
    ASSERT_EQ(r["ok"], true) << r.dump() << host.call("cuvara.log").dump();
    EXPECT_EQ(r["value"]["opts"]["workers"], json::array({a.address(), b.address()}));
    std::map<std::string, int64_t> held;
    for (const json & d : r["value"]["info"]["devices"])
        if (d.contains("worker")) held[d["worker"]] += d["bytes"].get<int64_t>();
    EXPECT_GT(held[a.address()], 0) << r["value"]["info"].dump();
    EXPECT_GT(held[b.address()], 0) << r["value"]["info"].dump();
    rows = workerRows(host, {a.address(), b.address()});
    EXPECT_EQ(rows[a.address()]["state"], "busy");
    EXPECT_EQ(rows[b.address()]["state"], "busy");
    EXPECT_EQ(host.call("cuvara.status")["value"]["workers"].size(), 2u) << "the load's own workers are listed";

    ASSERT_EQ(host.call("cuvara.chat", {{"id", "t1"}, {"messages", messages("Tell me about wine.")},
                                        {"params", {{"max_tokens", 16}, {"temperature", 0}}}})["ok"], true);
    json done = doneDetail("t1");
    ASSERT_TRUE(done.contains("stats")) << done.dump();
    EXPECT_GE(done["stats"]["gen_n"].get<int>(), 1);

    // ---- corking ends nothing on the workers ----
    int engineA = a.engine(), engineB = b.engine();
    ASSERT_EQ(host.call("cuvara.unload")["ok"], true);
    rows = workerRows(host, {a.address(), b.address()});
    EXPECT_EQ(rows[a.address()]["state"], "ready");
    EXPECT_EQ(rows[b.address()]["state"], "ready");
    EXPECT_EQ(a.engine(), engineA);
    EXPECT_EQ(b.engine(), engineB);

    // ---- a worker killed mid-reply: the turn and the engine name it ----
    ASSERT_EQ(pour({a.address(), b.address()})["ok"], true);
    size_t mark = stream->events().size();
    startReply("t2");
    b.process().kill(SIGKILL);
    done = doneDetail("t2");
    EXPECT_EQ(done["error"], lostMessage(b.address())) << done.dump();
    auto at = waitEvent(*stream, mark, engineEvent("error"), 30s);
    ASSERT_TRUE(at);
    EXPECT_EQ(stream->events()[*at]["detail"]["error"], lostMessage(b.address()));
    json status = host.call("cuvara.status")["value"];
    EXPECT_EQ(status["state"], "error");
    EXPECT_EQ(status["error"], lostMessage(b.address()));

    // ---- the host stays usable: the next pour without the lost worker works ----
    r = pour({a.address()});
    ASSERT_EQ(r["ok"], true) << r.dump();
    ASSERT_EQ(host.call("cuvara.chat", {{"id", "t3"}, {"messages", messages("Again.")},
                                        {"params", {{"max_tokens", 8}, {"temperature", 0}}}})["ok"], true);
    done = doneDetail("t3");
    EXPECT_TRUE(done.contains("stats")) << done.dump();
}

TEST_F(Spread, RefusedWorkersAndAFrozenOne) {
    // the old worker holds its port first, so the silent address can never be the same one
    rpcpeer::Peer old(rpcpeer::worker(5, 0, 1, 0));
    int nobody = testkit::free_port();
    struct Case { std::vector<std::string> workers; std::string error; std::vector<std::string> events; };
    const std::vector<Case> cases = {
        {{a.address(), "127.0.0.1:" + std::to_string(nobody)},
         "worker 127.0.0.1:" + std::to_string(nobody) + " did not answer", {"error"}},
        {{old.text()}, "worker " + old.text() + " runs an incompatible engine version 5.0.0", {"error"}},
        // refused before anything is stopped or probed
        {{"127.0.0.1:1,127.0.0.1:2"}, "worker address \"127.0.0.1:1,127.0.0.1:2\" is not host:port", {}},
    };
    for (const Case & c : cases) {
        size_t mark = stream->events().size();
        json r = pour(c.workers);
        EXPECT_EQ(r, (json{{"ok", false}, {"error", c.error}}));
        std::this_thread::sleep_for(200ms);  // a stray event would have arrived by now
        std::vector<std::string> states;  // no "loading": the server was never started
        for (size_t i = mark; i < stream->events().size(); ++i)
            if (stream->events()[i]["name"] == "cuvara-engine") states.push_back(stream->events()[i]["detail"]["state"]);
        EXPECT_EQ(states, c.events) << c.error;
    }
    EXPECT_EQ(host.call("cuvara.status")["value"]["error"], cases[1].error);
    auto rows = workerRows(host, {"127.0.0.1:" + std::to_string(nobody)});
    EXPECT_EQ(rows.begin()->second["state"], "silent");

    // ---- a worker that freezes mid-reply is caught by the no-token time-out ----
    ASSERT_EQ(pour({a.address(), b.address()}, 3)["ok"], true);
    size_t mark = stream->events().size();
    startReply("frozen");
    int engineB = b.engine();
    ASSERT_GT(engineB, 0);
    kill(engineB, SIGSTOP);
    json done = doneDetail("frozen");
    kill(engineB, SIGCONT);
    EXPECT_EQ(done["error"], lostMessage(b.address())) << done.dump();
    auto at = waitEvent(*stream, mark, engineEvent("error"), 30s);
    ASSERT_TRUE(at);
    EXPECT_EQ(stream->events()[*at]["detail"]["error"], lostMessage(b.address()));
    EXPECT_EQ(host.call("cuvara.chat", {{"messages", messages("hi")}})["ok"], false);
}

}  // namespace
