// A model spread across the two systems on this machine: `Cuvara.exe --worker` under Wine lends its memory to
// the Linux `cuvara`, and a Linux `cuvara --worker` lends its own to Cuvara.exe. Each way a spread pour is
// answered, and a worker killed mid-reply is named in the turn and in the engine's state. Runs only when the
// suites drive the Windows host (CUVARA_TEST_WINDOWS_HOST).
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "../host/host_fixture.h"
#include "testkit.h"

using namespace std::chrono_literals;
using hosttest::Host;
using hosttest::Stream;
using hosttest::doneOf;
using hosttest::engineEvent;
using hosttest::messages;
using hosttest::waitEvent;
using nlohmann::json;

namespace {

std::string lostMessage(const std::string & address) {
    return "worker " + address + " stopped answering \xe2\x80\x94 pour the bottle again without it";
}

// One worker listening on a loopback port: the Linux `cuvara --worker`, or Cuvara.exe's under Wine.
class Worker {
public:
    explicit Worker(bool windows) : port_(testkit::free_port()) {
        std::vector<std::string> argv = {testkit::build_dir() + "/cuvara"};
        if (windows)
            argv = {getenv("CUVARA_TEST_WINE_RUN"), getenv("CUVARA_TEST_WINE_PREFIX"), getenv("CUVARA_TEST_WINDOWS_HOST")};
        argv.insert(argv.end(), {"--worker", "--listen", address()});
        child_ = std::make_unique<testkit::Child>(argv, hosttest::Env{{"HOME", home_.path()}, {"XDG_CACHE_HOME", ""}},
                                                  home_ / "out", home_ / "err");
    }
    // The line that says where it listens, or "" when it ended or took too long.
    std::string waitListening() {
        std::string line;
        testkit::wait_for([&] {
            std::string out = testkit::read_file(home_ / "out");
            if (out.find('\n') != std::string::npos) line = out.substr(0, out.find('\n'));
            return !line.empty() || !child_->running();
        }, 120s);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string err() { return testkit::read_file(home_ / "err"); }
    // Kills the worker process alone; its engine must go with it.
    void kill() { ::kill(child_->pid(), SIGKILL); }

private:
    testkit::TempDir home_;
    int port_;
    std::unique_ptr<testkit::Child> child_;
};

TEST(AcrossSystems, EachLendsItsMemoryToTheOther) {
    if (!hosttest::windowsHost()) GTEST_SKIP() << "the Windows host is not under test (CUVARA_TEST_WINDOWS_HOST)";
    struct Case { std::string what; bool windowsWorker; };
    const std::vector<Case> cases = {
        {"Cuvara.exe lends to cuvara", true},
        {"cuvara lends to Cuvara.exe", false},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        Worker worker(c.windowsWorker);
        ASSERT_EQ(worker.waitListening(), "Cuvara worker listening on " + worker.address()) << worker.err();
        // the host is of the other system
        Host host({}, true, c.windowsWorker);
        auto hostPath = [&](const std::string & local) { return c.windowsWorker ? local : hosttest::hostPath(local); };
        Stream stream(host.port(), host.token());
        ASSERT_TRUE(stream.waitHello(30s));
        std::string cellar = host.home() + "/Cuvara/Cellar";
        std::filesystem::create_directories(cellar);
        tiny::ModelSpec spec;
        spec.type = GGML_TYPE_Q8_0;
        std::string model = testkit::make_model(cellar, "spread.gguf", spec);

        json r = host.call("cuvara.load", {{"path", hostPath(model)}, {"ctx", 1024}, {"threads", 1}, {"turbo", false},
                                           {"workers", {worker.address()}}, {"stall", 60}});
        ASSERT_EQ(r["ok"], true) << r.dump() << host.call("cuvara.log").dump() << worker.err();
        int64_t held = 0;
        for (const json & d : r["value"]["info"]["devices"])
            if (d.value("worker", "") == worker.address()) held += d["bytes"].get<int64_t>();
        EXPECT_GT(held, 0) << r["value"]["info"].dump();

        ASSERT_EQ(host.call("cuvara.chat", {{"id", "t1"}, {"messages", messages("Tell me about wine.")},
                                            {"params", {{"max_tokens", 8}, {"temperature", 0}}}})["ok"], true);
        auto done = waitEvent(stream, 0, doneOf("t1"), 300s);
        ASSERT_TRUE(done);
        json stats = stream.events()[*done]["detail"]["stats"];
        EXPECT_GE(stats.value("gen_n", 0), 1) << stream.events()[*done].dump();

        // a worker lost mid-reply is named
        size_t mark = stream.events().size();
        ASSERT_EQ(host.call("cuvara.chat", {{"id", "t2"}, {"messages", messages("Go on forever.")},
                                            {"params", {{"max_tokens", 4000}, {"temperature", 0}}}})["ok"], true);
        ASSERT_TRUE(waitEvent(stream, mark, [](const json & e) {
            return e["name"] == "cuvara-token" && e["detail"]["id"] == "t2";
        }, 300s));
        worker.kill();
        done = waitEvent(stream, mark, doneOf("t2"), 300s);
        ASSERT_TRUE(done);
        EXPECT_EQ(stream.events()[*done]["detail"].value("error", ""), lostMessage(worker.address()))
            << stream.events()[*done].dump();
        auto failed = waitEvent(stream, mark, engineEvent("error"), 60s);
        ASSERT_TRUE(failed);
        EXPECT_EQ(stream.events()[*failed]["detail"]["error"], lostMessage(worker.address()));
        EXPECT_EQ(host.call("cuvara.status")["value"]["error"], lostMessage(worker.address()));
    }
}

}  // namespace
