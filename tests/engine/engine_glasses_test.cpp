// Two glasses through the real `cuvara` and two real llama-servers on fixture models: the open bottle and a
// second one poured beside it for comparing. Each glass has its own server, port, key and log, status and
// events name the glass, corking or losing one leaves the other answering, a second bottle that cannot fit
// in memory beside the first is refused before anything starts, and shutdown leaves no server.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "../host/host_fixture.h"
#include "testkit.h"

using namespace std::chrono_literals;
using hosttest::Host;
using hosttest::Stream;
using hosttest::childrenNamed;
using hosttest::doneOf;
using hosttest::messages;
using hosttest::waitEvent;
using nlohmann::json;

namespace {

std::string cellarOf(Host & host) {
    std::string dir = host.home() + "/Cuvara/Cellar";
    std::filesystem::create_directories(dir);
    return dir;
}

// A small real model: loads in about a second and talks gibberish at speed.
std::string pourable(const std::string & dir, const std::string & name, uint64_t seed) {
    tiny::ModelSpec spec;
    spec.type = GGML_TYPE_Q8_0;
    spec.seed = seed;
    return testkit::make_model(dir, name, spec);
}

std::vector<std::string> nulSplit(const std::string & text) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : text) {
        if (c) cur += c;
        else parts.push_back(std::move(cur)), cur.clear();
    }
    return parts;
}

// One running llama-server of the host, as its process shows it.
struct Server {
    int pid = 0;
    std::string model, key;
    int port = 0;
};

std::vector<Server> servers(Host & host) {
    std::vector<Server> list;
    for (int pid : childrenNamed(host.process().pid(), {"llama-server"})) {
        Server s{pid, "", "", 0};
        std::vector<std::string> argv = nulSplit(testkit::read_file("/proc/" + std::to_string(pid) + "/cmdline"));
        for (size_t i = 0; i + 1 < argv.size(); ++i) {
            if (argv[i] == "-m") s.model = argv[i + 1];
            if (argv[i] == "--port") s.port = std::stoi(argv[i + 1]);
        }
        for (const std::string & e : nulSplit(testkit::read_file("/proc/" + std::to_string(pid) + "/environ")))
            if (e.rfind("LLAMA_API_KEY=", 0) == 0) s.key = e.substr(14);
        list.push_back(s);
    }
    return list;
}

std::optional<Server> serverOf(Host & host, const std::string & model) {
    for (const Server & s : servers(host))
        if (s.model == model) return s;
    return std::nullopt;
}

// An engine event of one glass in one state.
std::function<bool(const json &)> glassEvent(int glass, const std::string & state) {
    return [glass, state](const json & e) {
        return e["name"] == "cuvara-engine" && e["detail"]["state"] == state && e["detail"]["glass"] == glass;
    };
}

// The states the engine events of one glass went through from `from` on.
std::vector<std::string> glassStates(Stream & stream, size_t from, int glass) {
    std::vector<std::string> states;
    std::vector<json> events = stream.events();
    for (size_t i = from; i < events.size(); ++i)
        if (events[i]["name"] == "cuvara-engine" && events[i]["detail"]["glass"] == glass)
            states.push_back(events[i]["detail"]["state"]);
    return states;
}

json pourArgs(const std::string & path, int glass) {
    return {{"path", path}, {"ctx", 1024}, {"threads", 1}, {"turbo", false}, {"glass", glass}};
}

// One whole short turn through a glass: its "cuvara-done" detail.
json turn(Host & host, Stream & stream, const std::string & id, int glass) {
    json r = host.call("cuvara.chat", {{"id", id}, {"glass", glass}, {"messages", messages("Tell me about wine.")},
                                       {"params", {{"max_tokens", 12}, {"seed", 5}}}});
    EXPECT_EQ(r, (json{{"ok", true}, {"value", id}}));
    std::optional<size_t> done = waitEvent(stream, 0, doneOf(id), 60s);
    if (!done) return json{{"error", "no end of the turn"}};
    return stream.events()[*done]["detail"];
}

void expectAnswered(const json & done) {
    ASSERT_TRUE(done.contains("stats")) << done.dump();
    EXPECT_GE(done["stats"]["gen_n"].get<int>(), 1) << done.dump();
    EXPECT_GT(done["stats"]["tps"].get<double>(), 0) << done.dump();
}

TEST(EngineGlasses, TwoGlassesPourAnswerCorkAndEndApart) {
    auto host = std::make_unique<Host>();
    Stream stream(host->port(), host->token());
    ASSERT_TRUE(stream.waitHello(10s));
    std::string cellar = cellarOf(*host);
    std::string a = pourable(cellar, "a.gguf", 1), b = pourable(cellar, "b.gguf", 2), c = pourable(cellar, "c.gguf", 3);

    // nothing poured: status tells both glasses idle, and neither glass chats
    json status = host->call("cuvara.status")["value"];
    EXPECT_EQ(status["glass"], 1);
    EXPECT_EQ(status["state"], "idle");
    EXPECT_EQ(status["second"], (json{{"glass", 2}, {"state", "idle"}, {"error", ""}, {"model", ""},
                                      {"opts", json::object()}, {"info", nullptr}}));
    EXPECT_EQ(host->call("cuvara.chat", {{"glass", 2}, {"messages", messages("hi")}}),
              (json{{"ok", false}, {"error", "no bottle is poured in the second glass"}}));

    // ---- both glasses poured: two servers, each with its own port, key and log ----
    size_t mark = stream.events().size();
    json r = host->call("cuvara.load", pourArgs(a, 1));
    ASSERT_EQ(r["ok"], true) << r.dump();
    r = host->call("cuvara.load", pourArgs(b, 2));
    ASSERT_EQ(r["ok"], true) << r.dump() << host->call("cuvara.log", {{"glass", 2}}).dump();
    EXPECT_EQ(r["value"]["info"]["name"], "b");
    ASSERT_TRUE(waitEvent(stream, mark, glassEvent(2, "ready"), 10s));
    EXPECT_EQ(glassStates(stream, mark, 1), (std::vector<std::string>{"loading", "ready"}));
    EXPECT_EQ(glassStates(stream, mark, 2), (std::vector<std::string>{"loading", "ready"}));

    std::optional<Server> first = serverOf(*host, a), second = serverOf(*host, b);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(servers(*host).size(), 2u);
    EXPECT_NE(first->port, second->port);
    EXPECT_GE(second->key.size(), 32u);
    EXPECT_NE(first->key, second->key);
    std::string firstLog = host->call("cuvara.log")["value"], secondLog = host->call("cuvara.log", {{"glass", 2}})["value"];
    EXPECT_NE(firstLog.find("a.gguf"), std::string::npos);
    EXPECT_EQ(firstLog.find("b.gguf"), std::string::npos) << "each glass has a log of its own";
    EXPECT_NE(secondLog.find("b.gguf"), std::string::npos);
    EXPECT_EQ(secondLog.find("a.gguf"), std::string::npos);
    EXPECT_EQ(secondLog.find(second->key), std::string::npos);

    status = host->call("cuvara.status")["value"];
    EXPECT_EQ(status["state"], "ready");
    EXPECT_EQ(status["model"], a);
    EXPECT_EQ(status["info"]["name"], "a");
    EXPECT_EQ(status["second"]["state"], "ready");
    EXPECT_EQ(status["second"]["model"], b);
    EXPECT_EQ(status["second"]["info"], r["value"]["info"]);
    EXPECT_EQ(status["second"]["opts"], r["value"]["opts"]);

    // ---- a message to both at once: each glass answers its own turn ----
    for (const auto & [id, glass] : std::vector<std::pair<std::string, int>>{{"both-1", 1}, {"both-2", 2}})
        ASSERT_EQ(host->call("cuvara.chat", {{"id", id}, {"glass", glass}, {"messages", messages("Hello there.")},
                                             {"params", {{"max_tokens", 12}}}})["ok"], true);
    for (const char * id : {"both-1", "both-2"}) {
        std::optional<size_t> done = waitEvent(stream, 0, doneOf(id), 60s);
        ASSERT_TRUE(done) << id;
        expectAnswered(stream.events()[*done]["detail"]);
    }
    // neither turn waited for the other: they ran on two servers
    for (const json & e : stream.events()) EXPECT_NE(e["name"], "cuvara-wait") << e.dump();

    // ---- corking the first leaves the second answering ----
    mark = stream.events().size();
    EXPECT_EQ(host->call("cuvara.unload"), (json{{"ok", true}, {"value", true}}));
    ASSERT_TRUE(waitEvent(stream, mark, glassEvent(1, "idle"), 10s));
    EXPECT_TRUE(hosttest::waitGone(first->pid, 10s));
    status = host->call("cuvara.status")["value"];
    EXPECT_EQ(status["state"], "idle");
    EXPECT_EQ(status["second"]["state"], "ready");
    EXPECT_EQ(status["second"]["model"], b);
    expectAnswered(turn(*host, stream, "after-cork", 2));
    EXPECT_EQ(glassStates(stream, mark, 2), std::vector<std::string>{});

    // ---- pouring another bottle into the second glass replaces only its server ----
    mark = stream.events().size();
    ASSERT_EQ(host->call("cuvara.load", pourArgs(a, 1))["ok"], true);
    // the pour's own events may reach the stream after its answer: they are not the ones looked for below
    ASSERT_TRUE(waitEvent(stream, mark, glassEvent(1, "ready"), 10s));
    first = serverOf(*host, a);
    ASSERT_TRUE(first);
    mark = stream.events().size();
    r = host->call("cuvara.load", pourArgs(c, 2));
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_TRUE(hosttest::waitGone(second->pid, 10s));
    EXPECT_TRUE(hosttest::processAlive(first->pid));
    EXPECT_EQ(glassStates(stream, mark, 1), std::vector<std::string>{});
    second = serverOf(*host, c);
    ASSERT_TRUE(second);

    // ---- a second server that dies is reported for the second glass only ----
    mark = stream.events().size();
    kill(second->pid, SIGKILL);
    std::optional<size_t> died = waitEvent(stream, mark, glassEvent(2, "error"), 10s);
    ASSERT_TRUE(died);
    std::string said = stream.events()[*died]["detail"]["error"];
    EXPECT_EQ(said.rfind("the engine stopped unexpectedly", 0), 0u) << said;
    std::this_thread::sleep_for(300ms);  // a stray event for the first glass would arrive by now
    EXPECT_EQ(glassStates(stream, mark, 1), std::vector<std::string>{});
    status = host->call("cuvara.status")["value"];
    EXPECT_EQ(status["state"], "ready");
    EXPECT_EQ(status["error"], "");
    EXPECT_EQ(status["model"], a);
    EXPECT_EQ(status["second"]["state"], "error");
    EXPECT_EQ(status["second"]["error"], said);
    EXPECT_EQ(status["second"]["model"], "");
    EXPECT_EQ(host->call("cuvara.chat", {{"glass", 2}, {"messages", messages("hi")}})["error"],
              "no bottle is poured in the second glass");
    expectAnswered(turn(*host, stream, "after-loss", 1));

    // ---- the first glass's end leaves the second alone too ----
    ASSERT_EQ(host->call("cuvara.load", pourArgs(b, 2))["ok"], true);
    second = serverOf(*host, b);
    ASSERT_TRUE(second);
    mark = stream.events().size();
    kill(first->pid, SIGKILL);
    ASSERT_TRUE(waitEvent(stream, mark, glassEvent(1, "error"), 10s));
    status = host->call("cuvara.status")["value"];
    EXPECT_EQ(status["state"], "error");
    EXPECT_EQ(status["second"]["state"], "ready");
    expectAnswered(turn(*host, stream, "after-first-loss", 2));

    // ---- shutdown stops both servers ----
    ASSERT_EQ(host->call("cuvara.load", pourArgs(a, 1))["ok"], true);
    std::vector<Server> running = servers(*host);
    ASSERT_EQ(running.size(), 2u);
    host->process().kill(SIGTERM);
    EXPECT_EQ(host->process().wait(30s), 0);
    for (const Server & s : running)
        EXPECT_TRUE(testkit::wait_for([&] { return kill(s.pid, 0) != 0; }, 5s, 50ms)) << s.model;
}

TEST(EngineGlasses, ASecondBottleThatCannotFitBesideTheFirstIsRefused) {
    Host host;
    Stream stream(host.port(), host.token());
    ASSERT_TRUE(stream.waitHello(10s));
    std::string cellar = cellarOf(host);
    std::string a = pourable(cellar, "a.gguf", 1), b = pourable(cellar, "b.gguf", 2);
    auto need = [](const std::string & path) {
        return 300000000 + static_cast<int64_t>(static_cast<double>(std::filesystem::file_size(path)) * 1.15);
    };

    // alone, the second glass is weighed by its own bottle
    ASSERT_EQ(host.call("test.availableMemory", {{"bytes", need(b) - 1}})["ok"], true);
    json r = host.call("cuvara.load", pourArgs(b, 2));
    ASSERT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], "this bottle needs about 0.3 GB of memory, but only 0.3 GB is free");

    // beside an open bottle, both estimates count: memory for either alone is not enough
    size_t mark = stream.events().size();
    ASSERT_EQ(host.call("cuvara.load", pourArgs(a, 1))["ok"], true);
    // the pour's own events may reach the stream after its answer: they are not the ones looked for below
    ASSERT_TRUE(waitEvent(stream, mark, glassEvent(1, "ready"), 10s));
    ASSERT_EQ(host.call("test.availableMemory", {{"bytes", need(a) + need(b) - 1}})["ok"], true);
    mark = stream.events().size();
    r = host.call("cuvara.load", pourArgs(b, 2));
    ASSERT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], "the two bottles need about 0.3 GB and 0.3 GB of memory together, but only 0.6 GB is free");
    // refused before anything started: no second server, no event, the first glass untouched
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(glassStates(stream, mark, 2), std::vector<std::string>{});
    EXPECT_EQ(glassStates(stream, mark, 1), std::vector<std::string>{});
    EXPECT_EQ(servers(host).size(), 1u);
    json status = host.call("cuvara.status")["value"];
    EXPECT_EQ(status["state"], "ready");
    EXPECT_EQ(status["second"]["state"], "idle");

    // exactly enough memory: poured
    ASSERT_EQ(host.call("test.availableMemory", {{"bytes", need(a) + need(b)}})["ok"], true);
    r = host.call("cuvara.load", pourArgs(b, 2));
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(servers(host).size(), 2u);
    ASSERT_EQ(host.call("test.availableMemory", {{"bytes", -1}})["ok"], true);

    // a second pour that fails is the second glass's error alone: the first goes on answering
    std::string broken = cellar + "/broken.gguf";
    testkit::write_file(broken, std::string("GGUF") + std::string(4096, '\x7f'));
    mark = stream.events().size();
    r = host.call("cuvara.load", pourArgs(broken, 2));
    ASSERT_EQ(r["ok"], false) << r.dump();
    ASSERT_TRUE(waitEvent(stream, mark, glassEvent(2, "error"), 10s));
    EXPECT_EQ(glassStates(stream, mark, 1), std::vector<std::string>{});
    status = host.call("cuvara.status")["value"];
    EXPECT_EQ(status["state"], "ready");
    EXPECT_EQ(status["error"], "");
    EXPECT_EQ(status["second"]["state"], "error");
    EXPECT_EQ(status["second"]["error"], r["error"]);
    EXPECT_EQ(servers(host).size(), 1u);
    ASSERT_EQ(host.call("cuvara.load", pourArgs(b, 2))["ok"], true);

    // workers serve one client at a time and may hold the first glass: the second glass stays here
    json spread = pourArgs(a, 2);
    spread["workers"] = json::array({"127.0.0.1:50052"});
    EXPECT_EQ(host.call("cuvara.load", spread),
              (json{{"ok", false}, {"error", "the second glass runs on this computer only \xe2\x80\x94 pour it without workers"}}));
    EXPECT_EQ(host.call("cuvara.status")["value"]["second"]["model"], b);
}

}  // namespace
