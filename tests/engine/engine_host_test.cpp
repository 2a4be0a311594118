// The engine through the real `cuvara` and the real llama-server and llama-bench on fixture models:
// pouring, status, streamed chat turns, stopping a turn, pouring over a poured bottle, corking, deleting the
// poured bottle, the API key that guards the server, and benchmarks with their stored history. One host
// and one poured bottle serve all the chat cases.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <thread>

#include "../host/host_fixture.h"
#include "testkit.h"

using namespace std::chrono_literals;
using hosttest::Host;
using hosttest::Stream;
using hosttest::childrenNamed;
using hosttest::doneOf;
using hosttest::engineEvent;
using hosttest::hostPath;
using hosttest::messages;
using hosttest::waitEvent;
using nlohmann::json;

namespace {

const std::string noModel = "no model is loaded \xe2\x80\x94 pick a bottle first";

std::string cellarOf(Host & host) {
    std::string dir = host.home() + "/Cuvara/Cellar";
    std::filesystem::create_directories(dir);
    return dir;
}

// A small real model: loads in about a second and talks gibberish at speed.
std::string pourable(const std::string & dir, const std::string & name, uint64_t seed = 1) {
    tiny::ModelSpec spec;
    spec.type = GGML_TYPE_Q8_0;
    spec.seed = seed;
    return testkit::make_model(dir, name, spec);
}


std::vector<std::string> engineStates(const std::vector<json> & events, size_t from) {
    std::vector<std::string> states;
    for (size_t i = from; i < events.size(); ++i)
        if (events[i]["name"] == "cuvara-engine") states.push_back(events[i]["detail"]["state"]);
    return states;
}

// The llama-server processes the host started (children of the host process); the stand-in execs the
// real server through a link named real-llama-server, which the kernel keeps as "real-llama-serv". Wine's
// processes are nobody's children: those whose command line names a path in the host's own folder.
std::vector<int> serverPids(Host & host) {
    if (hosttest::windowsHost())
        return hosttest::processesNamed({"llama-server.ex", "real-llama-serv"},
                                        std::filesystem::path(host.home()).parent_path().filename().string());
    return childrenNamed(host.process().pid(), {"llama-server", "real-llama-serv"});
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

struct Turn {
    std::vector<json> parts;
    std::optional<json> done;
    size_t tokenEvents = 0, doneEvents = 0;
    bool doneAfterLastToken = true;
};

Turn turnOf(const std::vector<json> & events, const std::string & id) {
    Turn t;
    for (const json & e : events) {
        if (e["detail"].value("id", "") != id) continue;
        if (e["name"] == "cuvara-token") {
            ++t.tokenEvents;
            if (t.done) t.doneAfterLastToken = false;
            for (const json & p : e["detail"]["parts"]) t.parts.push_back(p);
        } else if (e["name"] == "cuvara-done") {
            ++t.doneEvents;
            t.done = e["detail"];
        }
    }
    return t;
}

TEST(EngineHost, PourChatPourAgainCorkDeleteAndBench) {
    Host host;
    Stream stream(host.port(), host.token());
    ASSERT_TRUE(stream.waitHello(10s));
    std::string cellar = cellarOf(host);
    std::string a = pourable(cellar, "a.gguf", 1), b = pourable(cellar, "b.gguf", 2);

    // nothing poured yet
    json r = host.call("cuvara.chat", {{"messages", messages("hi")}});
    EXPECT_EQ(r, (json{{"ok", false}, {"error", noModel}}));
    json status = host.call("cuvara.status")["value"];
    EXPECT_EQ(status["engine"], true);
    EXPECT_EQ(status["state"], "idle");
    EXPECT_EQ(status["os"], hosttest::windowsHost() ? "windows" : "linux");
    EXPECT_GE(status["cpus"].get<int>(), 1);
    EXPECT_GE(status["cores"].get<int>(), 1);
    EXPECT_LE(status["cores"].get<int>(), status["cpus"].get<int>() * 1);
    EXPECT_GT(status["ram"]["total"].get<int64_t>(), 0);
    EXPECT_TRUE(status["devices"].is_array());
    EXPECT_EQ(status["cellar"], hostPath(cellar));

    // ---- pour ----
    size_t mark = stream.events().size();
    r = host.call("cuvara.load", {{"path", "~/Cuvara/Cellar/a.gguf"}, {"ctx", 1024}, {"threads", 2}, {"autoload", true}});
    ASSERT_EQ(r["ok"], true) << r.dump() << host.call("cuvara.log").dump();
    json load = r["value"];
    EXPECT_EQ(load["ok"], true);
    EXPECT_EQ(load["info"]["name"], "a");
    EXPECT_EQ(load["info"]["ctx"], 1024);
    EXPECT_EQ(load["info"]["template"], true);
    EXPECT_EQ(load["opts"], (json{{"ctx", 1024}, {"threads", 2}, {"gpu", "auto"}, {"turbo", true},
                                  {"flash", "auto"}, {"kv", "f16"}, {"mlock", false},
                                  {"workers", json::array()}, {"stall", 60}}));
    EXPECT_TRUE(load["secs"].is_number());
    ASSERT_TRUE(waitEvent(stream, mark, engineEvent("ready"), 10s));
    auto events = stream.events();
    EXPECT_EQ(engineStates(events, mark), (std::vector<std::string>{"loading", "ready"}));
    auto loading = *waitEvent(stream, mark, engineEvent("loading"), 1s);
    EXPECT_EQ(events[loading]["detail"]["model"], hostPath(a));
    auto ready = *waitEvent(stream, mark, engineEvent("ready"), 1s);
    EXPECT_EQ(events[ready]["detail"]["info"], load["info"]);
    EXPECT_EQ(events[ready]["detail"]["opts"], load["opts"]);

    status = host.call("cuvara.status")["value"];
    EXPECT_EQ(status["state"], "ready");
    EXPECT_EQ(status["model"], hostPath(a));
    EXPECT_EQ(status["info"], load["info"]);
    EXPECT_EQ(status["opts"], load["opts"]);

    // ---- the server is guarded by a per-load key that shows nowhere ----
    std::vector<int> pids = serverPids(host);
    ASSERT_EQ(pids.size(), 1u);
    int firstServer = pids[0];
    std::vector<std::string> argv = nulSplit(testkit::read_file("/proc/" + std::to_string(firstServer) + "/cmdline"));
    std::string key;
    for (const std::string & e : nulSplit(testkit::read_file("/proc/" + std::to_string(firstServer) + "/environ")))
        if (e.rfind("LLAMA_API_KEY=", 0) == 0) key = e.substr(14);
    // Wine keeps a Windows program's own environment out of /proc: there the key is seen only by its effect
    bool keySeen = !hosttest::windowsHost() || !key.empty();
    if (keySeen) { ASSERT_GE(key.size(), 32u); }
    int serverPort = 0;
    for (size_t i = 0; i + 1 < argv.size(); ++i) {
        if (keySeen) { EXPECT_EQ(argv[i].find(key), std::string::npos); }
        if (argv[i] == "--port") serverPort = std::stoi(argv[i + 1]);
    }
    ASSERT_GT(serverPort, 0);
    if (keySeen) { EXPECT_EQ(host.call("cuvara.log")["value"].get<std::string>().find(key), std::string::npos); }
    {
        httplib::Client direct("127.0.0.1", serverPort);
        EXPECT_EQ(direct.Get("/health")->status, 200);
        EXPECT_EQ(direct.Get("/props")->status, 401);
        auto refused = direct.Post("/v1/chat/completions", json{{"messages", messages("hi")}}.dump(), "application/json");
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 401);
        httplib::Headers auth = {{"Authorization", "Bearer " + key}};
        if (keySeen) { EXPECT_EQ(direct.Get("/props", auth)->status, 200); }
    }

    // ---- chat: a whole turn, a stopped turn, a refused turn ----
    r = host.call("cuvara.chat", {{"id", "t1"}, {"messages", messages("Tell me about wine.")},
                                  {"params", {{"max_tokens", 24}, {"seed", 3}, {"temperature", "0.5"}}}});
    ASSERT_EQ(r, (json{{"ok", true}, {"value", "t1"}}));
    ASSERT_TRUE(waitEvent(stream, 0, doneOf("t1")));

    r = host.call("cuvara.chat", {{"id", "t2"}, {"messages", messages("Go on forever.")},
                                  {"params", {{"max_tokens", 900}}}});
    ASSERT_EQ(r["ok"], true);
    ASSERT_TRUE(waitEvent(stream, 0, [](const json & e) {
        return e["name"] == "cuvara-token" && e["detail"]["id"] == "t2";
    }));
    EXPECT_EQ(host.call("cuvara.stop", {{"id", "t2"}}), (json{{"ok", true}, {"value", true}}));
    ASSERT_TRUE(waitEvent(stream, 0, doneOf("t2"), 30s));

    // the server refuses messages that are not a list; an id is made when none is given
    r = host.call("cuvara.chat", {{"messages", "not a list"}});
    ASSERT_EQ(r["ok"], true);
    std::string made = r["value"];
    EXPECT_EQ(made.rfind("c", 0), 0u);
    EXPECT_GT(made.size(), 10u);
    ASSERT_TRUE(waitEvent(stream, 0, doneOf(made)));
    EXPECT_EQ(host.call("cuvara.stop", {{"id", "no-such-turn"}}), (json{{"ok", true}, {"value", true}}));
    std::this_thread::sleep_for(200ms);  // a stray event after "cuvara-done" would arrive by now

    events = stream.events();
    Turn t1 = turnOf(events, "t1"), t2 = turnOf(events, "t2"), t3 = turnOf(events, made);
    EXPECT_EQ(t1.doneEvents, 1u);
    EXPECT_TRUE(t1.doneAfterLastToken);
    EXPECT_GE(t1.tokenEvents, 1u);
    EXPECT_GE(t1.parts.size(), 1u);
    json stats = (*t1.done)["stats"];
    EXPECT_GE(stats["gen_n"].get<int>(), 1) << stats.dump();
    EXPECT_LE(stats["gen_n"].get<int>(), 24);
    EXPECT_EQ(stats["chunks"], t1.parts.size());
    EXPECT_TRUE(stats["finish"] == "length" || stats["finish"] == "stop") << stats.dump();
    EXPECT_GT(stats["tps"].get<double>(), 0);
    EXPECT_GT(stats["ttft"].get<double>(), 0);
    EXPECT_GE(stats["secs"].get<double>(), stats["ttft"].get<double>());
    EXPECT_GT(stats["prompt_n"].get<int>(), 0);
    for (const char * k : {"prompt_tps", "draft_n", "draft_ok"}) EXPECT_TRUE(stats.contains(k)) << k;

    EXPECT_EQ(t2.doneEvents, 1u);
    EXPECT_TRUE(t2.doneAfterLastToken);
    EXPECT_EQ((*t2.done)["stats"]["finish"], "stopped") << t2.done->dump();
    EXPECT_LT(t2.parts.size(), 900u);

    EXPECT_EQ(t3.doneEvents, 1u);
    EXPECT_EQ(t3.tokenEvents, 0u);
    ASSERT_TRUE(t3.done->contains("error")) << t3.done->dump();
    EXPECT_FALSE((*t3.done)["error"].get<std::string>().empty());
    EXPECT_LE((*t3.done)["error"].get<std::string>().size(), 300u);

    // ---- what each turn streamed and how it ended stays with the host, for a page that did not see it ----
    for (const auto & [id, t] : {std::pair<std::string, Turn>{"t1", t1}, {"t2", t2}, {made, t3}}) {
        std::string content, think;
        for (const json & p : t.parts) {
            content += p.value("t", "");
            think += p.value("r", "");
        }
        json want = *t.done;
        want.erase("id");
        want["content"] = content;
        want["think"] = think;
        want["running"] = false;
        EXPECT_EQ(host.call("cuvara.turn", {{"id", id}}), (json{{"ok", true}, {"value", want}})) << id;
    }
    EXPECT_EQ(host.call("cuvara.turn", {{"id", "no-such-turn"}}), (json{{"ok", true}, {"value", nullptr}}));

    // ---- pour another bottle over the poured one: no "idle" in between ----
    mark = stream.events().size();
    r = host.call("cuvara.load", {{"path", hostPath(b)}, {"ctx", 1024}, {"turbo", false}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    ASSERT_TRUE(waitEvent(stream, mark, engineEvent("ready"), 10s));
    EXPECT_EQ(engineStates(stream.events(), mark), (std::vector<std::string>{"loading", "ready"}));
    // Wine ends a process's Linux side a moment after its Windows handle has told the host that it ended
    if (hosttest::windowsHost()) EXPECT_TRUE(hosttest::waitGone(firstServer, 5s)) << "the first server still runs";
    else EXPECT_EQ(kill(firstServer, 0), -1) << "the first server still runs";
    EXPECT_EQ(serverPids(host).size(), 1u);
    EXPECT_EQ(host.call("cuvara.status")["value"]["model"], hostPath(b));
    EXPECT_EQ(host.call("cuvara.log")["value"].get<std::string>().find("a.gguf"), std::string::npos)
        << "the log starts afresh with every load";

    // ---- a server that dies after it was ready: a sentence (its log said nothing of a cause), chat refuses ----
    pids = serverPids(host);
    ASSERT_EQ(pids.size(), 1u);
    mark = stream.events().size();
    kill(pids[0], SIGKILL);
    std::optional<size_t> died = waitEvent(stream, mark, engineEvent("error"), 10s);
    ASSERT_TRUE(died);
    std::string said = stream.events()[*died]["detail"]["error"];
    EXPECT_EQ(said, "the engine stopped unexpectedly") << "no raw log lines in the sentence";
    EXPECT_NE(host.call("cuvara.log")["value"].get<std::string>().find("model loaded"), std::string::npos)
        << "the log keeps what the server said";
    status = host.call("cuvara.status")["value"];
    EXPECT_EQ(status["state"], "error");
    EXPECT_EQ(status["error"], said);
    EXPECT_EQ(status["model"], "");
    EXPECT_EQ(host.call("cuvara.chat", {{"messages", messages("hi")}})["error"], noModel);
    EXPECT_EQ(engineStates(stream.events(), mark), (std::vector<std::string>{"error"}));

    // ---- cork ----
    mark = stream.events().size();
    EXPECT_EQ(host.call("cuvara.unload"), (json{{"ok", true}, {"value", true}}));
    ASSERT_TRUE(waitEvent(stream, mark, engineEvent("idle"), 10s));
    status = host.call("cuvara.status")["value"];
    EXPECT_EQ(status["state"], "idle");
    EXPECT_EQ(status["model"], "");
    EXPECT_EQ(status["opts"], json::object());
    EXPECT_EQ(status["info"], nullptr);
    EXPECT_TRUE(serverPids(host).empty());
    EXPECT_EQ(host.call("cuvara.chat", {{"messages", messages("hi")}})["error"], noModel);

    // ---- bench: nothing poured since the cork, so no default bottle ----
    EXPECT_EQ(host.call("cuvara.bench"), (json{{"ok", false}, {"error", "not a .gguf file"}}));
    json seeded = json::array();
    for (int i = 40; i >= 1; --i) seeded.push_back({{"model", "old"}, {"at", i}});  // newest first
    testkit::write_file(host.home() + "/Cuvara/bench.json", seeded.dump());
    r = host.call("cuvara.bench", {{"path", hostPath(a)}, {"threads", 2}, {"gpu", "off"}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    json result = r["value"];
    EXPECT_EQ(result["model"], "a");
    EXPECT_EQ(result["threads"], 2);
    EXPECT_EQ(result["gpu"], "off");
    EXPECT_GT(result["pp"].get<double>(), 0);
    EXPECT_GT(result["tg"].get<double>(), 0);
    EXPECT_TRUE(result.contains("cpu") && result.contains("gpu_info") && result.contains("backend"));
    EXPECT_GT(result["at"].get<int64_t>(), 1700000000);
    json history = host.call("cuvara.benchHistory")["value"];
    ASSERT_EQ(history.size(), 40u);
    EXPECT_EQ(history[0], result);
    EXPECT_EQ(history[1]["at"], 40);
    EXPECT_EQ(history[39]["at"], 2);  // the oldest is gone
    struct stat st{};
    ASSERT_EQ(stat((host.home() + "/Cuvara/bench.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // ---- rename the poured bottle: the engine follows it, and says so ----
    mark = stream.events().size();
    r = host.call("cuvara.load", {{"path", hostPath(b)}, {"ctx", 1024}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    // the load's own event may reach the stream after its answer: the renames are counted from after it
    ASSERT_TRUE(waitEvent(stream, mark, engineEvent("ready"), 10s));
    mark = stream.events().size();
    ASSERT_EQ(host.call("cuvara.rename", {{"path", hostPath(a)}, {"name", "a renamed"}})["ok"], true);  // not poured: no event
    r = host.call("cuvara.rename", {{"path", hostPath(b)}, {"name", "b renamed"}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    const std::string renamed = cellar + "/b renamed.gguf";
    EXPECT_EQ(r["value"], hostPath(renamed));
    ASSERT_TRUE(waitEvent(stream, mark, engineEvent("ready"), 10s));
    events = stream.events();
    EXPECT_EQ(engineStates(events, mark), (std::vector<std::string>{"ready"}));
    for (size_t i = mark; i < events.size(); ++i)
        if (events[i]["name"] == "cuvara-engine") {
            EXPECT_EQ(events[i]["detail"]["model"], hostPath(renamed));
            EXPECT_EQ(events[i]["detail"]["info"]["name"], "b renamed");
            EXPECT_EQ(events[i]["detail"]["opts"]["ctx"], 1024);
        }
    status = host.call("cuvara.status")["value"];
    EXPECT_EQ(status["model"], hostPath(renamed));
    EXPECT_EQ(status["state"], "ready");
    EXPECT_EQ(status["info"]["name"], "b renamed");
    b = renamed;

    // ---- delete the poured bottle (under its new name): the engine goes idle first ----
    mark = stream.events().size();
    r = host.call("cuvara.delete", {{"path", hostPath(b)}});
    if (r["ok"] == false && r["error"].get<std::string>().rfind("unknown method", 0) == 0) {
        GTEST_SKIP() << "cuvara.delete is not in this host yet";
    }
    EXPECT_EQ(r["ok"], true) << r.dump();
    ASSERT_TRUE(waitEvent(stream, mark, engineEvent("idle"), 10s));
    EXPECT_FALSE(std::filesystem::exists(b));
    EXPECT_EQ(host.call("cuvara.status")["value"]["state"], "idle");
    EXPECT_TRUE(serverPids(host).empty());
}

// The page's own request for one turn: the default persona's system message, then the user's, and the
// Taste screen's default sampling (not greedy), with `seed` when it is not empty.
json pageTurn(const std::string & id, const std::string & text, const std::string & seed = "") {
    json msgs = json::array({{{"role", "system"}, {"content", "You are Cuvara, a helpful, friendly and precise assistant "
                                                              "running fully offline on the user's PC. Answer clearly; use "
                                                              "Markdown when it helps."}},
                             {{"role", "user"}, {"content", text}}});
    json params = {{"temperature", 0.7}, {"top_p", 0.95}, {"top_k", 40}, {"min_p", 0.05}, {"repeat_penalty", 1.05},
                   {"max_tokens", 2048}, {"seed", seed}, {"think", true}};
    return {{"id", id}, {"messages", msgs}, {"params", params}};
}

// A fixture model writes text that llama-server's chat-format parser cannot read back once the reply has
// finished (its log says "unparsed peg-native output"); the server then sends an error in place of its last
// chunk. The turn keeps what streamed and ends with statistics and a note, never with the server's error.
// First one seeded turn where that is known to happen, then a run of unseeded turns as a person makes them.
// A pour that cannot work says why: a pair of options the engine refuses is refused at once in our words,
// and a bottle the engine cannot read names the engine's own cause, not the summary under it.
TEST(EngineHost, PoursThatCannotWorkSayWhy) {
    Host host;
    Stream stream(host.port(), host.token());
    ASSERT_TRUE(stream.waitHello(10s));
    std::string cellar = cellarOf(host);
    std::string good = pourable(cellar, "a.gguf", 1);

    for (const char * kv : {"q8_0", "q4_0"}) {
        json r = host.call("cuvara.load", {{"path", hostPath(good)}, {"ctx", 1024}, {"flash", "off"}, {"kv", kv}});
        EXPECT_EQ(r, (json{{"ok", false},
                           {"error", "a Q8 or Q4 KV cache needs flash attention \xe2\x80\x94 set Flash attention to Auto or On, "
                                     "or the KV cache to F16"}})) << kv;
    }
    EXPECT_EQ(host.call("cuvara.status")["value"]["state"], "idle") << "nothing was started";

    // the same bottle cut short: the engine finds a tensor past the end of the file
    std::string cut = cellar + "/cut.gguf";
    {
        std::ifstream in(good, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream out(cut, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 2));
    }
    size_t mark = stream.events().size();
    json r = host.call("cuvara.load", {{"path", hostPath(cut)}, {"ctx", 1024}});
    ASSERT_EQ(r["ok"], false) << r.dump();
    std::string said = r["error"];
    EXPECT_EQ(said.find("exiting due to"), std::string::npos) << said;
    EXPECT_EQ(said.find("failed to load model"), std::string::npos) << said;
    EXPECT_NE(said.find("not within the file bounds"), std::string::npos) << said << host.call("cuvara.log").dump();
    EXPECT_FALSE(said.empty() || isdigit(static_cast<unsigned char>(said[0]))) << "no time stamp: " << said;
    auto at = waitEvent(stream, mark, engineEvent("error"), 10s);
    ASSERT_TRUE(at);
    EXPECT_EQ(stream.events()[*at]["detail"]["error"], said);
}

TEST(EngineHost, RepliesTheServerCannotReadBackAreKept) {
    Host host;
    Stream stream(host.port(), host.token());
    ASSERT_TRUE(stream.waitHello(10s));
    std::string model = pourable(cellarOf(host), "odd.gguf");
    ASSERT_EQ(host.call("cuvara.load", {{"path", hostPath(model)}, {"ctx", 4096}})["ok"], true);

    const std::string refusedSeed = "4";
    ASSERT_EQ(host.call("cuvara.chat", pageTurn("seeded", "Hello! What can you do?", refusedSeed))["ok"], true);
    ASSERT_TRUE(waitEvent(stream, 0, doneOf("seeded"), 300s));
    Turn seeded = turnOf(stream.events(), "seeded");
    ASSERT_TRUE(seeded.done->contains("stats")) << seeded.done->dump();
    // the server writes its log from a task of its own: the line may come a moment later
    bool logged = testkit::wait_for([&] {
        return host.call("cuvara.log")["value"].get<std::string>().find("unparsed peg-native output") != std::string::npos;
    }, 5s, 50ms);
    EXPECT_TRUE(logged) << "the seed no longer makes the server refuse its reply";
    json stats = (*seeded.done)["stats"];
    EXPECT_EQ(stats["note"], "the engine could not read this reply back as a chat message; the text is as written");
    EXPECT_EQ(stats["finish"], "stop");
    EXPECT_GT(stats["chunks"].get<int>(), 0);
    EXPECT_EQ(stats["gen_n"], stats["chunks"]);
    EXPECT_GT(stats["tps"].get<double>(), 0);
    EXPECT_GT(stats["ttft"].get<double>(), 0);
    EXPECT_EQ(seeded.parts.size(), stats["chunks"].get<size_t>());

    // Unseeded turns as the page makes them, one after another: a fixture model's replies that end on their
    // own mostly end so. (bench/engine/chat_replies_bench.py makes 60 of them.)
    const int turns = 3;
    int kept = 0;
    for (int i = 0; i < turns; ++i) {
        std::string id = "run" + std::to_string(i);
        ASSERT_EQ(host.call("cuvara.chat", pageTurn(id, i % 2 ? "Tell me about wine." : "Hello!"))["ok"], true);
        ASSERT_TRUE(waitEvent(stream, 0, doneOf(id), 300s)) << id;
        Turn t = turnOf(stream.events(), id);
        ASSERT_FALSE(t.done->contains("error")) << id << ": " << t.done->dump();
        json st = (*t.done)["stats"];
        EXPECT_TRUE(st["tps"].is_number()) << id << ": " << st.dump();
        EXPECT_TRUE(st["gen_n"].is_number()) << id << ": " << st.dump();
        kept += st.contains("note");
    }
    std::cout << kept << " of " << turns << " replies were kept as written\n";
}

// A relay whose thread throws ends its turn with the failure as the turn's error, once, and the host lives on:
// the next turn on the same server is answered.
TEST(EngineHost, ARelayThatFailsEndsItsTurnAndTheHostGoesOn) {
    Host host;
    Stream stream(host.port(), host.token());
    ASSERT_TRUE(stream.waitHello(10s));
    std::string model = pourable(cellarOf(host), "sturdy.gguf");
    ASSERT_EQ(host.call("cuvara.load", {{"path", hostPath(model)}, {"ctx", 4096}})["ok"], true);

    ASSERT_EQ(host.call("test.armFault", {{"point", "chat-relay"}, {"what", "the relay broke"}})["ok"], true);
    ASSERT_EQ(host.call("cuvara.chat", pageTurn("broken", "Hello!"))["ok"], true);
    ASSERT_TRUE(waitEvent(stream, 0, doneOf("broken")));
    Turn broken = turnOf(stream.events(), "broken");
    EXPECT_EQ(broken.done->value("error", ""), "the relay broke") << broken.done->dump();
    EXPECT_EQ(broken.doneEvents, 1u);

    ASSERT_EQ(host.call("cuvara.chat", pageTurn("after", "Hello!"))["ok"], true);
    ASSERT_TRUE(waitEvent(stream, 0, doneOf("after"), 300s));
    Turn after = turnOf(stream.events(), "after");
    EXPECT_TRUE(after.done->contains("stats")) << after.done->dump();
    EXPECT_EQ(host.call("cuvara.status")["value"]["state"], "ready");
}

// The turns of a page load end with the page: a turn whose page has had no event stream open for the grace
// (one second here) is stopped, also while it waits behind another turn; a page whose stream comes back
// within the grace keeps its turn. A turn that waits says so. A reply cut short by a cork ends stopped, one
// whose server dies ends with the reason.
TEST(EngineHost, TurnsEndWithTheirPageAndTheirServer) {
    Host host(hosttest::Env{{"CUVARA_PAGE_GRACE_MS", "1000"}});
    Stream watcher(host.port(), host.token());
    ASSERT_TRUE(watcher.waitHello(10s));
    // wide and deep enough that a long greedy reply takes many seconds on any machine
    tiny::ModelSpec spec;
    spec.type = GGML_TYPE_Q8_0;
    spec.n_layer = 8;
    spec.n_embd = 512;
    spec.n_ff = 1024;
    spec.n_ctx = 4096;
    std::string model = testkit::make_model(cellarOf(host), "slow.gguf", spec);
    ASSERT_EQ(host.call("cuvara.load", {{"path", hostPath(model)}, {"ctx", 4096}, {"turbo", false}})["ok"], true);
    auto firstToken = [&](const std::string & id) {
        return waitEvent(watcher, 0, [id](const json & e) { return e["name"] == "cuvara-token" && e["detail"]["id"] == id; });
    };
    auto waits = [&](const std::string & id, std::chrono::milliseconds limit) {
        return waitEvent(watcher, 0, [id](const json & e) { return e["name"] == "cuvara-wait" && e["detail"]["id"] == id; }, limit);
    };
    const json forever = {{"max_tokens", 4000}, {"temperature", 0}};

    // a turn of no page holds the server; the turns of pages A and B wait behind it, and say so
    ASSERT_EQ(host.call("cuvara.chat", {{"id", "long"}, {"messages", messages("Go on forever.")}, {"params", forever}})["ok"], true);
    ASSERT_TRUE(firstToken("long"));
    EXPECT_FALSE(waits("long", 0ms).has_value());  // it would have come before the first token
    json running = host.call("cuvara.turn", {{"id", "long"}})["value"];
    EXPECT_EQ(running["running"], true) << running;
    EXPECT_FALSE(running["content"].get<std::string>().empty() && running["think"].get<std::string>().empty()) << running;
    EXPECT_FALSE(running.contains("stats")) << running;
    auto pageA = std::make_unique<Stream>(host.port(), host.token() + "&page=A");
    auto pageB = std::make_unique<Stream>(host.port(), host.token() + "&page=B");
    ASSERT_TRUE(pageA->waitHello(10s) && pageB->waitHello(10s));
    for (const char * p : {"A", "B"})
        ASSERT_EQ(host.call("cuvara.chat", {{"id", p}, {"page", p}, {"messages", messages("hi")}, {"params", forever}})["ok"], true);
    EXPECT_TRUE(waits("A", 10s).has_value());
    EXPECT_TRUE(waits("B", 10s).has_value());

    // A goes for good; B's stream drops and comes straight back
    pageA->close();
    pageB->close();
    pageB = std::make_unique<Stream>(host.port(), host.token() + "&page=B");
    ASSERT_TRUE(pageB->waitHello(10s));
    ASSERT_TRUE(waitEvent(watcher, 0, doneOf("A"), 30s));
    EXPECT_EQ(*turnOf(watcher.events(), "A").done, (json{{"id", "A"}, {"stats", {{"finish", "stopped"}}}}));
    // a page that comes after A finds A's turn ended, stopped, with nothing streamed
    EXPECT_EQ(host.call("cuvara.turn", {{"id", "A"}})["value"],
              (json{{"content", ""}, {"think", ""}, {"running", false}, {"stats", {{"finish", "stopped"}}}}));
    std::this_thread::sleep_for(3s);  // three graces
    ASSERT_FALSE(turnOf(watcher.events(), "long").done.has_value()) << "the long turn ended before the check: the model is too fast";
    EXPECT_FALSE(turnOf(watcher.events(), "B").done.has_value()) << "a page that came back lost its turn";

    // once the long turn is stopped, B is answered; a cork cuts it short, and it ends stopped
    ASSERT_EQ(host.call("cuvara.stop", {{"id", "long"}})["ok"], true);
    ASSERT_TRUE(firstToken("B"));
    ASSERT_EQ(host.call("cuvara.unload")["ok"], true);
    ASSERT_TRUE(waitEvent(watcher, 0, doneOf("B"), 30s));
    Turn b = turnOf(watcher.events(), "B");
    EXPECT_GE(b.parts.size(), 1u);
    ASSERT_TRUE(b.done->contains("stats")) << b.done->dump();
    EXPECT_EQ((*b.done)["stats"]["finish"], "stopped");

    // a server that dies mid-reply: the turn fails with the reason, after the text it streamed
    ASSERT_EQ(host.call("cuvara.load", {{"path", hostPath(model)}, {"ctx", 4096}, {"turbo", false}})["ok"], true);
    ASSERT_EQ(host.call("cuvara.chat", {{"id", "died"}, {"messages", messages("Go on forever.")}, {"params", forever}})["ok"], true);
    ASSERT_TRUE(firstToken("died"));
    std::vector<int> pids = serverPids(host);
    ASSERT_EQ(pids.size(), 1u);
    kill(pids[0], SIGKILL);
    ASSERT_TRUE(waitEvent(watcher, 0, doneOf("died"), 30s));
    Turn died = turnOf(watcher.events(), "died");
    EXPECT_GE(died.parts.size(), 1u);
    EXPECT_TRUE(died.doneAfterLastToken);
    EXPECT_EQ(*died.done, (json{{"id", "died"}, {"error", "the engine stopped unexpectedly"}}));
}

// Another program binds the port chosen for the server before the server does (test.enginePort hands the
// launcher a port this test holds): the load starts again on a new port instead of failing.
TEST(EngineHost, APortTakenBeforeTheServerBindsIsReplaced) {
    Host host;
    std::string model = pourable(cellarOf(host), "a.gguf");
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 4), 0);
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr *>(&a), &len), 0);
    int taken = ntohs(a.sin_port);

    ASSERT_EQ(host.call("test.enginePort", {{"port", taken}})["ok"], true);
    json r = host.call("cuvara.load", {{"path", hostPath(model)}, {"ctx", 1024}});
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(host.call("cuvara.status")["value"]["state"], "ready");
    EXPECT_EQ(host.call("cuvara.unload")["ok"], true);
    close(holder);
}

// A host killed outright, with no shutdown of its own, leaves no server running.
TEST(EngineHost, AKilledHostLeavesNoServer) {
    Host host;
    std::string model = pourable(cellarOf(host), "a.gguf");
    ASSERT_EQ(host.call("cuvara.load", {{"path", hostPath(model)}, {"ctx", 1024}})["ok"], true);
    std::vector<int> pids = serverPids(host);
    ASSERT_EQ(pids.size(), 1u);
    kill(host.process().pid(), SIGKILL);  // the host alone: its group would hold Wine's servers too
    EXPECT_NE(host.process().wait(60s), -1);
    for (int pid : pids) EXPECT_TRUE(hosttest::waitGone(pid, 30s)) << "the server outlived its host";
}

// Failures the real server cannot show on demand, through a stand-in llama-server that fails by model
// name (and runs the real server otherwise), plus loads overtaken by a later load or an unload.
class StandIn : public ::testing::Test {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        if (hosttest::windowsHost()) {
            standInForWindows();
        } else {
            fs::copy_file(testkit::source_dir() + "/tests/engine/standins/llama-server", bin / "llama-server");
            fs::permissions(bin / "llama-server", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
            fs::create_symlink(testkit::engine_dir() + "/llama-server", bin / "real-llama-server");
            fs::create_symlink(testkit::engine_dir() + "/llama-bench", bin / "llama-bench");
        }
        host = std::make_unique<Host>(hosttest::Env{{"CUVARA_BIN", hostPath(bin.path())}});
        stream = std::make_unique<Stream>(host->port(), host->token());
        ASSERT_TRUE(stream->waitHello(10s));
        cellar = cellarOf(*host);
    }

    // The Windows engine beside Cuvara.exe linked in whole, its server as real-llama-server.exe, and in its
    // place the suite's stand-in program doing what tests/engine/standins/llama-server does.
    void standInForWindows() {
        namespace fs = std::filesystem;
        std::string windowsBin = getenv("CUVARA_TEST_WINDOWS_HOST");
        windowsBin = windowsBin.substr(0, windowsBin.rfind('/'));
        for (const fs::directory_entry & e : fs::directory_iterator(windowsBin + "/engine")) {
            std::string name = e.path().filename().string();
            fs::create_symlink(e.path(), bin / (name == "llama-server.exe" ? "real-llama-server.exe" : name));
        }
        fs::copy_file(windowsBin + "/standin_tool.exe", bin / "llama-server.exe");
        testkit::write_file(bin / "standin.txt",
                            "when spec-fail when --spec-type print load_model: loading the model\n"
                            "when spec-fail when --spec-type err main: loading the draft model\n"
                            "when spec-fail when --spec-type err common_speculative_init: error: spec type ngram-mod is not supported here\n"
                            "when spec-fail when --spec-type exit 1\n"
                            "when silent exit 1\n"
                            "when long-error print load_model: loading the model\n"
                            "when long-error err error: " + std::string(394, '0') + "\n"
                            "when long-error exit 1\n"
                            "when slow sleep 30\n"
                            "run " + hostPath(bin / "real-llama-server.exe") + "\n");
    }

    json failedLoad(const std::string & name) {
        testkit::write_file(cellar + "/" + name, "not really a model");
        return host->call("cuvara.load", {{"path", hostPath(cellar + "/" + name)}});
    }

    testkit::TempDir bin;
    std::unique_ptr<Host> host;
    std::unique_ptr<Stream> stream;
    std::string cellar;
};

TEST_F(StandIn, FailedStarts) {
    // a "spec" failure is retried once without speculative decoding
    std::string spec = pourable(cellar, "spec-fail.gguf");
    size_t mark = stream->events().size();
    json r = host->call("cuvara.load", {{"path", hostPath(spec)}, {"ctx", 1024}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["value"]["opts"]["turbo"], false);
    ASSERT_TRUE(waitEvent(*stream, mark, engineEvent("ready"), 10s));
    EXPECT_EQ(engineStates(stream->events(), mark), (std::vector<std::string>{"loading", "loading", "ready"}));
    EXPECT_EQ(host->call("cuvara.status")["value"]["opts"]["turbo"], false);

    struct Case { std::string name; std::string error; };
    const std::vector<Case> cases = {
        {"silent.gguf", "engine exited"},
        {"long-error.gguf", "rror: " + std::string(393, '0') + "0"},  // the last 400 of 401 bytes
    };
    for (const Case & c : cases) {
        mark = stream->events().size();
        json load = failedLoad(c.name);
        EXPECT_EQ(load, (json{{"ok", false}, {"error", c.error}})) << c.name;
        auto at = waitEvent(*stream, mark, engineEvent("error"), 10s);
        ASSERT_TRUE(at) << c.name;
        EXPECT_EQ(stream->events()[*at]["detail"]["error"], c.error);
        json status = host->call("cuvara.status")["value"];
        EXPECT_EQ(status["state"], "error");
        EXPECT_EQ(status["error"], c.error);
        EXPECT_EQ(status["model"], "");
    }
    EXPECT_EQ(engineStates(stream->events(), mark), (std::vector<std::string>{"loading", "error"}));

    // an unload keeps the last error until the next load starts
    EXPECT_EQ(host->call("cuvara.unload")["ok"], true);
    json status = host->call("cuvara.status")["value"];
    EXPECT_EQ(status["state"], "idle");
    EXPECT_EQ(status["error"], cases.back().error);
}

// A load whose server is replaced (or stopped) while it waits reports so and leaves the engine state to
// the server that actually runs.
TEST_F(StandIn, OvertakenLoads) {
    std::string slow = pourable(cellar, "slow.gguf"), fast = pourable(cellar, "fast.gguf");

    for (const std::string overtaker : {"load", "unload"}) {
        size_t mark = stream->events().size();
        json slowReply;
        std::thread first([&] { slowReply = host->call("cuvara.load", {{"path", hostPath(slow)}}); });
        ASSERT_TRUE(waitEvent(*stream, mark, engineEvent("loading"), 10s));
        json status = host->call("cuvara.status")["value"];
        EXPECT_EQ(status["state"], "loading");
        EXPECT_EQ(status["model"], hostPath(slow));
        EXPECT_EQ(status["info"], nullptr);
        EXPECT_EQ(status["opts"]["ctx"], 8192);

        json second = overtaker == "load" ? host->call("cuvara.load", {{"path", hostPath(fast)}, {"ctx", 1024}})
                                          : host->call("cuvara.unload");
        first.join();
        EXPECT_EQ(second["ok"], true) << second.dump();
        EXPECT_EQ(slowReply, (json{{"ok", false}, {"error", "the load was cancelled before the engine was ready"}}));
        std::this_thread::sleep_for(300ms);
        status = host->call("cuvara.status")["value"];
        if (overtaker == "load") {
            EXPECT_EQ(status["state"], "ready");
            EXPECT_EQ(status["model"], hostPath(fast));
            EXPECT_EQ(engineStates(stream->events(), mark), (std::vector<std::string>{"loading", "loading", "ready"}));
        } else {
            EXPECT_EQ(status["state"], "idle");
            EXPECT_EQ(status["model"], "");
            EXPECT_EQ(engineStates(stream->events(), mark), (std::vector<std::string>{"loading", "idle"}));
        }
        EXPECT_EQ(status["error"], "");
    }

    // the host stops its server on the way out
    ASSERT_EQ(host->call("cuvara.load", {{"path", hostPath(fast)}, {"ctx", 1024}})["ok"], true);
    std::vector<int> pids = serverPids(*host);
    // on Windows the stand-in runs the real server as a child of its own
    ASSERT_EQ(pids.size(), hosttest::windowsHost() ? 2u : 1u);
    host->process().kill(SIGTERM);
    if (hosttest::windowsHost())
        EXPECT_NE(host->process().wait(60s), -1);  // Wine ends a Windows program on SIGTERM without its shutdown
    else
        EXPECT_EQ(host->process().wait(30s), 0);
    for (int pid : pids) EXPECT_TRUE(testkit::wait_for([&] { return kill(pid, 0) != 0; }, 5s, 50ms));
}

}  // namespace
