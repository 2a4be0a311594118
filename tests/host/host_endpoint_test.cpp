// The call endpoint, the store and the kit's system methods, through HTTP against the real host.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "host_fixture.h"

using namespace hosttest;
using testkit::read_file;
using testkit::write_file;
using namespace std::chrono_literals;

namespace {

TEST(Endpoint, RefusesWrongMethodOrToken) {
    Host h;
    std::string upper = h.token();
    for (char & c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    std::string other = h.token();
    other[31] = other[31] == '0' ? '1' : '0';
    const std::string body = R"({"method":"cuvara.jobs"})";
    const std::string empty;
    auto c = h.client();
    struct Case { const char * what; httplib::Result r; };
    Case cases[] = {
        {"GET with the right token", c.Get("/api/call", {{"X-Cuvara", h.token()}})},
        {"token in other letter case", h.post(body, &upper)},
        {"one digit off", h.post(body, &other)},
        {"empty token", h.post(body, &empty)},
        {"no header", c.Post("/api/call", body, "application/json")},
        {"token as a query", c.Post(("/api/call?t=" + h.token()).c_str(), body, "application/json")},
        {"events without t", c.Get("/api/events")},
        {"events by DELETE without t", c.Delete("/api/events")},
        {"events with the token in upper case", c.Get(("/api/events?t=" + upper).c_str())},
    };
    for (auto & k : cases) {
        ASSERT_TRUE(k.r) << k.what;
        EXPECT_EQ(k.r->status, 403) << k.what;
        EXPECT_EQ(k.r->body, "forbidden") << k.what;
    }
}

TEST(Endpoint, EnvelopeAndErrors) {
    Host h;
    struct Case { std::string body; json expect; };
    const std::vector<Case> cases = {
        {R"({"method":"cuvara.jobs"})", json{{"ok", true}, {"value", json::array()}}},
        {R"({"METHOD":"settings.get","Args":null})", json{{"ok", true}, {"value", {{"theme", "dark"}}}}},
        {R"({"method":"sys.notify","args":{"title":"t"},"id":7,"app":"cuvara"} trailing)", json{{"ok", true}, {"value", true}}},
        {R"({"method":"sys.notify","args":{"title":"cut \ud83d","body":"\udc00 \\ud800 \"\ud83d\ude00"}})",
         json{{"ok", true}, {"value", true}}},  // lone surrogate escapes are valid JSON
        {R"({"method":5})", json{{"ok", false}, {"error", "bad request"}}},
        {R"({"method":null,"args":{}})", json{{"ok", false}, {"error", "bad request"}}},
        {R"({"args":{}})", json{{"ok", false}, {"error", "bad request"}}},
        {R"({"method":"cuvara.jobs","args":"x"})", json{{"ok", false}, {"error", "bad request"}}},
        {R"({"method":"cuvara.jobs","args":[1]})", json{{"ok", false}, {"error", "bad request"}}},
        {R"(["cuvara.jobs"])", json{{"ok", false}, {"error", "bad request"}}},
        {"not json", json{{"ok", false}, {"error", "bad request"}}},
        {"", json{{"ok", false}, {"error", "bad request"}}},
        {R"({"method":"fs.list","args":{}})", json{{"ok", false}, {"error", "unknown method fs.list"}}},
        {R"({"method":"Store.get"})", json{{"ok", false}, {"error", "unknown method Store.get"}}},
    };
    for (const auto & c : cases) {
        auto r = h.post(c.body);
        ASSERT_TRUE(r) << c.body;
        EXPECT_EQ(r->status, 200) << c.body;
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json") << c.body;
        ASSERT_FALSE(r->body.empty());
        EXPECT_EQ(r->body.back(), '\n') << c.body;
        EXPECT_EQ(json::parse(r->body), c.expect) << c.body;
        EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
    }
}

// test.fault exists only with CUVARA_TEST_HOOKS=1: it reads an argument that is not there, the way a
// handler with a wrongly shaped argument faults.
TEST(Endpoint, FaultingHandlerIsAnErrorAndTheHostGoesOn) {
    Host h;
    json r = h.call("test.fault");
    EXPECT_EQ(r["ok"], false);
    EXPECT_NE(r["error"].get<std::string>().find("missing"), std::string::npos) << r;
    EXPECT_EQ(h.call("settings.get")["ok"], true);
    // without the hooks the row does not exist
    Host plain(Env{{"CUVARA_TEST_HOOKS", ""}});
    EXPECT_EQ(plain.call("test.fault")["error"], "unknown method test.fault");
}

TEST(Endpoint, ServesTheEmbeddedPage) {
    Host h;
    auto c = h.client();
    struct Case { std::string path; int status; std::string type; };
    const std::vector<Case> cases = {
        {"/apps/cuvara/index.html?t=" + h.token(), 200, "text/html; charset=utf-8"},
        {"/apps/cuvara/index.html", 200, "text/html; charset=utf-8"},
        {"/apps/cuvara/shim.js", 200, "text/javascript; charset=utf-8"},
        {"/apps/cuvara/missing.js", 404, ""},
        {"/apps/cuvara/../../etc/passwd", 404, ""},
    };
    for (const auto & k : cases) {
        auto r = c.Get(k.path.c_str());
        ASSERT_TRUE(r) << k.path;
        EXPECT_EQ(r->status, k.status) << k.path;
        if (k.status == 200) {
            EXPECT_EQ(r->get_header_value("Content-Type"), k.type) << k.path;
            std::string file = k.path.substr(0, k.path.find('?'));
            EXPECT_EQ(r->body, read_file(testkit::source_dir() + "/ui" + file)) << k.path;
            EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
        }
    }
}

TEST(Endpoint, TwoHostsHaveTheirOwnPortsAndTokens) {
    Host a, b;
    EXPECT_NE(a.port(), b.port());
    EXPECT_NE(a.token(), b.token());
    EXPECT_EQ(a.token().size(), 32u);
    EXPECT_EQ(a.token().find_first_not_of("0123456789abcdef"), std::string::npos);
    std::string ta = a.token(), tb = b.token();
    EXPECT_EQ(a.post(R"({"method":"cuvara.jobs"})", &tb)->status, 403);
    EXPECT_EQ(b.post(R"({"method":"cuvara.jobs"})", &ta)->status, 403);
    EXPECT_EQ(a.post(R"({"method":"cuvara.jobs"})", &ta)->status, 200);
    EXPECT_EQ(b.client().Get(("/api/events?t=" + ta).c_str())->status, 403);
}

TEST(Store, RoundTripsAndMemberNames) {
    Host h;
    EXPECT_EQ(h.call("store.get", {{"ns", "cuvara"}, {"key", "never"}}), (json{{"ok", true}, {"value", nullptr}}));
    const std::vector<json> sets = {
        {{"ns", "cuvara"}, {"key", "cfg"}, {"value", {{"a", 1}}}},
        {{"ns", "a:b"}, {"key", "c"}, {"value", "first"}},
        {{"ns", "a"}, {"key", "b:c"}, {"value", "second"}},  // the same member as a:b + c
        {{"ns", "B"}, {"key", 0.5}, {"value", "caf\u00e9 \u2014 \"quoted\"\nline"}},
        {{"ns", "cuvara"}, {"key", "gone"}},  // no value: stored as null
    };
    for (const auto & s : sets) EXPECT_EQ(h.call("store.set", s), (json{{"ok", true}, {"value", true}})) << s;
    // sent as text, so that the value's members arrive in this order (z before b)
    auto raw = h.post(R"({"method":"store.set","args":{"ns":"x","key":5,"value":{"z":1,"b":[true,null,2.5]}}})");
    EXPECT_EQ(json::parse(raw->body), (json{{"ok", true}, {"value", true}}));

    struct Get { json ns, key; json expect; };
    const std::vector<Get> gets = {
        {"cuvara", "cfg", {{"a", 1}}},
        {"a:b", "c", "second"},
        {"a", "b:c", "second"},
        {"x", "5", {{"z", 1}, {"b", {true, nullptr, 2.5}}}},
        {"x", 5, {{"z", 1}, {"b", {true, nullptr, 2.5}}}},
        {"B", "0.5", "caf\u00e9 \u2014 \"quoted\"\nline"},
        {"cuvara", "gone", nullptr},
    };
    for (const auto & g : gets) {
        json r = h.call("store.get", {{"ns", g.ns}, {"key", g.key}});
        EXPECT_EQ(r["value"], g.expect) << g.ns << " " << g.key;
    }
    // compact, members in byte order of their names, each value's own members in the order sent
    EXPECT_EQ(read_file(h.home() + "/Cuvara/store.json"),
              R"({"B:0.5":"café — \"quoted\"\nline","a:b:c":"second","cuvara:cfg":{"a":1},"cuvara:gone":null,)"
              R"("x:5":{"z":1,"b":[true,null,2.5]}})");
    EXPECT_FALSE(std::filesystem::exists(h.home() + "/Cuvara/store.json.tmp"));

    // a text cut between the halves of an emoji keeps its other characters; the lone half reads as U+FFFD
    struct Raw { std::string value; json expect; };
    const std::vector<Raw> raws = {
        {R"("cut \ud83d")", "cut \ufffd"},
        {R"("\ude00 end")", "\ufffd end"},
        {R"("\\ud83d \ud83d\ude00 \ud83d\u0041")", "\\ud83d \U0001F600 \ufffdA"},
    };
    for (const auto & w : raws) {
        auto r = h.post(R"({"method":"store.set","args":{"ns":"cut","key":"t","value":)" + w.value + "}}");
        EXPECT_EQ(json::parse(r->body), (json{{"ok", true}, {"value", true}})) << w.value;
        EXPECT_EQ(h.call("store.get", {{"ns", "cut"}, {"key", "t"}})["value"], w.expect) << w.value;
    }
}

// A store that cannot be parsed reads as empty; the next write keeps the damaged file beside it.
TEST(Store, UnparsableStoreIsKeptAsBad) {
    Host h;
    std::filesystem::create_directories(h.home() + "/Cuvara");
    const std::string store = h.home() + "/Cuvara/store.json";
    for (const std::string & damaged : {std::string(R"({"cuvara:chats":[{"title":"mine")"), std::string("[1,2]")}) {
        write_file(store, damaged);
        EXPECT_EQ(h.call("store.get", {{"ns", "cuvara"}, {"key", "chats"}})["value"], nullptr);
        EXPECT_EQ(h.call("store.set", {{"ns", "cuvara"}, {"key", "cfg"}, {"value", 1}})["ok"], true);
        EXPECT_EQ(read_file(store + ".bad"), damaged);  // replaces the older .bad
        EXPECT_EQ(read_file(store), R"({"cuvara:cfg":1})");
    }
    // a sound store is never set aside
    std::filesystem::remove(store + ".bad");
    EXPECT_EQ(h.call("store.set", {{"ns", "cuvara"}, {"key", "chats"}, {"value", json::array()}})["ok"], true);
    EXPECT_FALSE(std::filesystem::exists(store + ".bad"));
    EXPECT_EQ(read_file(store), R"({"cuvara:cfg":1,"cuvara:chats":[]})");
}

TEST(Store, WriteFailureLeavesTheStoreIntact) {
    Host h;
    ASSERT_EQ(h.call("store.set", {{"ns", "n"}, {"key", "k"}, {"value", 1}})["ok"], true);
    const std::string dir = h.home() + "/Cuvara";
    chmod(dir.c_str(), 0555);
    json r = h.call("store.set", {{"ns", "n"}, {"key", "k"}, {"value", 2}});
    chmod(dir.c_str(), 0755);
    if (geteuid() != 0) {  // root writes through the mode bits
        EXPECT_EQ(r["ok"], false);
        EXPECT_NE(r["error"].get<std::string>().find("store.json.tmp"), std::string::npos) << r;
        EXPECT_EQ(read_file(dir + "/store.json"), R"({"n:k":1})");
    }
    // a data folder that is a file: the write fails with the system's message
    std::filesystem::remove_all(dir);
    write_file(dir, "not a folder");
    r = h.call("store.set", {{"ns", "n"}, {"key", "k"}, {"value", 3}});
    EXPECT_EQ(r["ok"], false);
    // (Windows says the path is not there at all)
    const char * notAFolder = windowsHost() ? "no such file or directory" : "not a directory";
    EXPECT_NE(r["error"].get<std::string>().find(notAFolder), std::string::npos) << r;
}

// ---- chats saved by merging ----

json chatRecord(const std::string & id, int64_t at, int64_t changed, const std::string & text = "hi") {
    return json{{"id", id}, {"title", text}, {"at", at}, {"changed", changed},
                {"msgs", json::array({{{"role", "user"}, {"content", text}}})}};
}

json saveChats(Host & h, const json & changed, const json & deleted = json::array(), const std::string & page = "") {
    return h.call("cuvara.saveChats", {{"changed", changed}, {"deleted", deleted}, {"page", page}});
}

std::vector<std::string> chatIds(const json & list) {
    std::vector<std::string> ids;
    for (const json & c : list) ids.push_back(c["id"]);
    return ids;
}

// Two Cuvara processes on one data folder (one HOME), each saving its own chats: in turn, then both at
// once from several callers. Every chat is kept; a deletion made in one is not undone by the other.
TEST(Chats, TwoHostsOnOneDataFolderKeepEveryChat) {
    Host a;
    Host b({{"HOME", a.home()}, {"XDG_DATA_HOME", a.home() + "/.local/share"}});
    std::vector<std::string> want;
    for (int i = 0; i < 6; ++i) {
        Host & h = i % 2 ? b : a;
        std::string id = std::string(i % 2 ? "b" : "a") + std::to_string(i);
        json r = saveChats(h, json::array({chatRecord(id, 1000 + i, 1000 + i)}));
        ASSERT_EQ(r["ok"], true) << r;
        want.insert(want.begin(), id);
        EXPECT_EQ(chatIds(r["value"]), want) << "newest first, the other host's chats included";
    }
    // both at once: without a lock shared by the processes one read-modify-write would write over another
    std::vector<std::thread> savers;
    for (int t = 0; t < 4; ++t)
        savers.emplace_back([&, t] {
            Host & h = t % 2 ? b : a;
            for (int i = 0; i < 8; ++i) {
                std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
                json r = saveChats(h, json::array({chatRecord(id, 2000 + i, 2000 + i)}));
                EXPECT_EQ(r["ok"], true) << r;
            }
        });
    for (auto & s : savers) s.join();
    json all = a.call("store.get", {{"ns", "cuvara"}, {"key", "chats"}})["value"];
    EXPECT_EQ(all.size(), want.size() + 32);
    EXPECT_EQ(b.call("store.get", {{"ns", "cuvara"}, {"key", "chats"}})["value"], all);

    // a deleted in one host, then saved by the other with its older copy: it stays deleted
    json gone = saveChats(a, json::array(), json::array({"a0"}));
    ASSERT_EQ(gone["ok"], true) << gone;
    json r = saveChats(b, json::array({chatRecord("a0", 1000, 1500, "edited elsewhere")}));
    std::vector<std::string> ids = chatIds(r["value"]);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "a0"), 0);
    EXPECT_EQ(ids.size(), all.size() - 1);

    // brought back on purpose (an import of an export made before the deletion): it is there again, and an
    // ordinary save of it afterwards is kept; a deletion and a restore in one save: the restore wins
    r = b.call("cuvara.saveChats", {{"restored", json::array({chatRecord("a0", 1000, 1000, "imported")})}});
    ids = chatIds(r["value"]);
    ASSERT_EQ(std::count(ids.begin(), ids.end(), "a0"), 1) << r;
    EXPECT_EQ(ids.size(), all.size());
    r = saveChats(a, json::array({chatRecord("a0", 1000, 3000, "edited after")}));
    EXPECT_EQ(r["value"].back()["title"], "edited after") << "the oldest chat, a0, as changed last";
    EXPECT_EQ(a.call("store.get", {{"ns", "cuvara"}, {"key", "chatsGone"}})["value"], json::array());
    r = a.call("cuvara.saveChats", {{"deleted", json::array({"a1"})}, {"restored", json::array({chatRecord("a1", 1001, 1001)})}});
    ids = chatIds(r["value"]);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "a1"), 1) << r;
    EXPECT_EQ(a.call("cuvara.saveChats", {{"restored", json::array({{{"title", "no id"}}})}})["ok"], false);
}

TEST(Chats, NewestChangeWinsAndTheNewestChatsAreKept) {
    Host h;
    Stream events(h.port(), h.token());
    ASSERT_TRUE(events.waitHello(5s));
    ASSERT_EQ(saveChats(h, json::array({chatRecord("x", 10, 100, "first")}), json::array(), "page-1")["ok"], true);
    struct Case { const char * what; json changed; std::string text; };
    const std::vector<Case> cases = {
        {"older change", json::array({chatRecord("x", 10, 90, "older")}), "first"},
        {"same time", json::array({chatRecord("x", 10, 100, "same time")}), "same time"},
        {"newer change", json::array({chatRecord("x", 10, 110, "newer")}), "newer"},
        {"no change time: its at", json::array({{{"id", "x"}, {"at", 200}, {"msgs", json::array()}, {"title", "at only"}}}), "at only"},
    };
    for (const Case & c : cases) {
        json r = saveChats(h, c.changed);
        ASSERT_EQ(r["ok"], true) << c.what << r;
        EXPECT_EQ(r["value"][0]["title"], c.text) << c.what;
    }
    // only a save that changed the list is announced, with the page that made it
    ASSERT_TRUE(events.waitEvents(4, 5s));  // the first save, "same time", "newer" and "at only"
    ASSERT_EQ(saveChats(h, json::array())["ok"], true);
    ASSERT_EQ(saveChats(h, json::array({{{"id", "x"}, {"at", 200}, {"msgs", json::array()}, {"title", "at only"}}}))["ok"], true);
    std::this_thread::sleep_for(200ms);
    std::vector<json> seen = events.events();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], (json{{"name", "cuvara-chats"}, {"detail", {{"page", "page-1"}}}}));

    // 210 chats: the 200 newest by their "at" are kept, whatever order they came in
    json many = json::array();
    for (int i = 0; i < 210; ++i) many.push_back(chatRecord("m" + std::to_string(i), (i * 37) % 210 + 1000, 1));
    json kept = saveChats(h, many)["value"];
    ASSERT_EQ(kept.size(), 200u);
    EXPECT_EQ(kept.front()["at"], 1209);
    EXPECT_EQ(kept.back()["at"], 1010);

    // records that are not chats are refused whole; the store is left as it was
    for (const json & bad : {json::array({{{"title", "no id"}, {"msgs", json::array()}}}), json::array({{{"id", "y"}}}), json::array({1})}) {
        json r = saveChats(h, bad);
        EXPECT_EQ(r["ok"], false) << bad;
    }
    EXPECT_EQ(h.call("store.get", {{"ns", "cuvara"}, {"key", "chats"}})["value"], kept);
}

// ---- settings saved by merging ----

json cfgChange(const json & key, const json & value, double at) { return json{{"key", key}, {"value", value}, {"at", at}}; }

// Each page sends only the settings it changed: a page opened earlier does not write its old values back over
// another page's change, a key's newest change wins whatever order the saves arrive in, and a stored settings
// object written whole (as earlier versions did) still loads and merges.
TEST(Settings, ChangedKeysMergeAndTheNewestChangeWins) {
    Host h;
    Stream events(h.port(), h.token());
    ASSERT_TRUE(events.waitHello(5s));
    auto save = [&](const json & changes, const std::string & page = "") {
        return h.call("cuvara.saveCfg", {{"changes", changes}, {"page", page}});
    };
    EXPECT_EQ(save(json::array()), (json{{"ok", true}, {"value", json::object()}})) << "nothing stored: an empty object";
    const json old = {{"engine", {{"ctx", 4096}, {"workers", {"a:1"}}}}, {"sample", {{"temperature", 0.7}, {"seed", ""}}}, {"last", "/m.gguf"}};
    ASSERT_EQ(h.call("store.set", {{"ns", "cuvara"}, {"key", "cfg"}, {"value", old}})["ok"], true);

    struct Case { const char * what; json changes; json expect; };
    json want = old;
    auto with = [&](const json & patch) { want.merge_patch(patch); return want; };
    const std::vector<Case> cases = {
        {"read only", json::array(), old},
        {"one key", json::array({cfgChange({"sample", "temperature"}, 0.9, 2000)}), with({{"sample", {{"temperature", 0.9}}}})},
        {"an older change of it", json::array({cfgChange({"sample", "temperature"}, 0.7, 1000)}), want},
        {"a pour elsewhere", json::array({cfgChange({"last"}, "/n.gguf", 1500)}), with({{"last", "/n.gguf"}})},
        {"typed in order", json::array({cfgChange({"sample", "seed"}, "16", 3000), cfgChange({"sample", "seed"}, "1666", 3001)}),
         with({{"sample", {{"seed", "1666"}}}})},
        {"the same time", json::array({cfgChange({"sample", "seed"}, "7", 3001)}), with({{"sample", {{"seed", "7"}}}})},
        {"a list whole", json::array({cfgChange({"engine", "workers"}, json::array(), 10)}), with({{"engine", {{"workers", json::array()}}}})},
        {"a new group", json::array({cfgChange({"ui", "mode", "x"}, true, 10)}), with({{"ui", {{"mode", {{"x", true}}}}}})},
    };
    for (const Case & c : cases) {
        json r = save(c.changes, "page-1");
        ASSERT_EQ(r["ok"], true) << c.what << r;
        EXPECT_EQ(r["value"], c.expect) << c.what;
        EXPECT_EQ(h.call("store.get", {{"ns", "cuvara"}, {"key", "cfg"}})["value"], c.expect) << c.what;
    }
    // a save that changed something is announced with its page; a read, an older change or the same value is not
    ASSERT_TRUE(events.waitEvents(6, 5s));
    std::this_thread::sleep_for(200ms);
    std::vector<json> seen = events.events();
    EXPECT_EQ(seen.size(), 6u);  // one key, the pour, typed, the same time, the list, the new group
    EXPECT_EQ(seen[0], (json{{"name", "cuvara-cfg"}, {"detail", {{"page", "page-1"}}}}));

    // changes that are not changes are refused whole; the store stays as it was
    for (const json & bad : {json::array({cfgChange(json::array(), 1, 1)}), json::array({cfgChange({"a", ""}, 1, 1)}),
                             json::array({cfgChange({"a", 1}, 1, 1)}), json::array({{{"key", {"a"}}, {"value", 1}}}),
                             json::array({cfgChange("a", 1, 1)}), json("x")}) {
        EXPECT_EQ(save(bad)["ok"], false) << bad;
    }
    EXPECT_EQ(h.call("store.get", {{"ns", "cuvara"}, {"key", "cfg"}})["value"], want);

    // stored settings that are not an object count as none
    ASSERT_EQ(h.call("store.set", {{"ns", "cuvara"}, {"key", "cfg"}, {"value", "garbled"}})["ok"], true);
    EXPECT_EQ(save(json::array({cfgChange({"sample", "top_k"}, 20, 4000)}))["value"], (json{{"sample", {{"top_k", 20}}}}));
}

TEST(SystemMethods, FsWriteStaysUnderHome) {
    Host h;
    struct Case { std::string path; std::string landsAt; };  // "" = "bad path"
    const std::vector<Case> cases = {
        {"../x.txt", ""},
        {"C:/x.txt", ""},
        {"c:x.txt", ""},
        {"a/../../x.txt", ""},
        {"//server/share/x.txt", ""},
        {"\\\\server\\share\\x.txt", ""},
        {"..hidden/x.txt", ""},
        {"Documents/x.md", "Documents/x.md"},
        {"/notes/y.txt", "notes/y.txt"},
        {"/../up.txt", "up.txt"},
        {"deep\\er/./z.txt", "deep/er/z.txt"},
        {"a/b/../c.txt", "a/c.txt"},
    };
    for (const auto & c : cases) {
        json r = h.call("fs.write", {{"path", c.path}, {"text", "text of " + c.path}});
        if (c.landsAt.empty()) {
            EXPECT_EQ(r, (json{{"ok", false}, {"error", "bad path"}})) << c.path;
        } else {
            EXPECT_EQ(r, (json{{"ok", true}, {"value", true}})) << c.path;
            EXPECT_EQ(read_file(h.home() + "/" + c.landsAt), "text of " + c.path) << c.path;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(h.home()).parent_path() / "x.txt"));
    // a folder where the file should be: the system's message
    json r = h.call("fs.write", {{"path", "Documents"}, {"text", "x"}});
    EXPECT_EQ(r["ok"], false);
    // (Windows refuses to open a folder as a file)
    const char * aFolder = windowsHost() ? "permission denied" : "is a directory";
    EXPECT_NE(r["error"].get<std::string>().find(aFolder), std::string::npos) << r;
}

// A document saved with "unique" never replaces a file: the next free name is taken, also when many saves of
// one name race each other.
TEST(SystemMethods, FsWriteUniqueNeverReplacesAFile) {
    Host h;
    struct Case { std::string path; std::string written; };
    const std::vector<Case> cases = {
        {"Documents/Cuvara 2025-01-02.md", "Documents/Cuvara 2025-01-02.md"},
        {"Documents/Cuvara 2025-01-02.md", "Documents/Cuvara 2025-01-02 (2).md"},
        {"Documents\\Cuvara 2025-01-02.md", "Documents/Cuvara 2025-01-02 (3).md"},
        {"Documents/notes", "Documents/notes"},
        {"Documents/notes", "Documents/notes (2)"},
        {"Documents/.hidden", "Documents/.hidden"},
        {"Documents/.hidden", "Documents/.hidden (2)"},
        {"Documents/a.tar.gz", "Documents/a.tar.gz"},
        {"Documents/a.tar.gz", "Documents/a.tar (2).gz"},
        {"/top.txt", "top.txt"},
        {"top.txt", "top (2).txt"},
    };
    int n = 0;
    for (const auto & c : cases) {
        std::string text = "save " + std::to_string(++n);
        EXPECT_EQ(h.call("fs.write", {{"path", c.path}, {"text", text}, {"unique", true}}), (json{{"ok", true}, {"value", c.written}})) << c.path;
        EXPECT_EQ(read_file(h.home() + "/" + c.written), text) << c.path;
    }
    EXPECT_EQ(read_file(h.home() + "/Documents/Cuvara 2025-01-02.md"), "save 1") << "the first save is still there";
    for (const char * bad : {"../x.md", "C:/x.md", "", "Documents/.."})
        EXPECT_EQ(h.call("fs.write", {{"path", bad}, {"text", "x"}, {"unique", true}}), (json{{"ok", false}, {"error", "bad path"}})) << bad;

    // eight saves of one name at once: eight files, each with its own text
    std::vector<std::thread> savers;
    std::vector<std::string> got(8);
    for (int t = 0; t < 8; ++t)
        savers.emplace_back([&, t] {
            json r = h.call("fs.write", {{"path", "Race/day.md"}, {"text", "saver " + std::to_string(t)}, {"unique", true}});
            got[t] = r.value("value", "");
        });
    for (auto & s : savers) s.join();
    std::set<std::string> names(got.begin(), got.end());
    EXPECT_EQ(names.size(), 8u);
    for (int t = 0; t < 8; ++t) EXPECT_EQ(read_file(h.home() + "/" + got[t]), "saver " + std::to_string(t)) << got[t];
}

// sys.open hands only http(s) links to xdg-open; a stand-in xdg-open on PATH records what it was given
// (the real one would start a browser).
TEST(SystemMethods, SysOpenOnlyOpensWebLinks) {
    testkit::TempDir bin;
    write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + (bin / "opened") + "\n");
    chmod((bin / "xdg-open").c_str(), 0755);
    Host h(Env{{"PATH", bin.path() + ":" + std::string(getenv("PATH"))}});
    for (const char * refused : {"HTTP://example.com", "Https://example.com", "file:///etc/passwd", "", "ftp://x",
                                 "javascript:alert(1)", " https://example.com", "/home"}) {
        EXPECT_EQ(h.call("sys.open", {{"target", refused}}),
                  (json{{"ok", false}, {"error", "only web links can be opened"}})) << refused;
    }
    for (const char * link : {"https://example.com/a?b=c d", "http://127.0.0.1:1/"})
        EXPECT_EQ(h.call("sys.open", {{"target", link}}), (json{{"ok", true}, {"value", true}})) << link;
    testkit::wait_for([&] { return read_file(bin / "opened").size() >= 40; }, std::chrono::seconds(10));
    std::string opened = read_file(bin / "opened");
    // Wine's opener hands the desktop's the link with its space escaped
    EXPECT_NE(opened.find(windowsHost() ? "https://example.com/a?b=c%20d\n" : "https://example.com/a?b=c d\n"),
              std::string::npos) << opened;
    EXPECT_NE(opened.find("http://127.0.0.1:1/\n"), std::string::npos) << opened;
}

}  // namespace
