// The event stream, the job registry and child processes, through HTTP against the real host. Events
// and children come from the test-only methods (CUVARA_TEST_HOOKS=1): test.emit publishes a burst,
// test.job runs a program as a job, test.run runs one with a time-out, test.adopt adopts one.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <set>

#include "host_fixture.h"

using namespace hosttest;
using namespace std::chrono_literals;
using testkit::read_file;
using testkit::wait_for;
using testkit::write_file;

namespace {

int readPid(const std::string & path, std::chrono::milliseconds limit) {
    int pid = -1;
    wait_for([&] {
        std::string t = read_file(path);
        if (!t.empty() && t.back() == '\n') pid = std::stoi(t);
        return pid != -1;
    }, limit);
    return pid;
}

TEST(Events, HelloAtOnceThenEveryEventInOneOrderOnEveryStream) {
    Host h;
    Stream a(h.port(), h.token()), b(h.port(), h.token());
    ASSERT_TRUE(a.waitHello(5s));
    ASSERT_TRUE(b.waitHello(5s));
    EXPECT_NE(a.raw().find("Content-Type: text/event-stream"), std::string::npos);
    EXPECT_NE(a.raw().find("Cache-Control: no-cache"), std::string::npos);
    // two publishers at once; 400 events in all fit in a queue, so however slowly a stream is served
    // nothing is dropped
    const int each = 200;
    auto burst = [&](const char * tag) { return h.call("test.emit", {{"name", "cuvara-test"}, {"count", each}, {"tag", tag}}); };
    auto f1 = std::async(std::launch::async, burst, "one");
    auto f2 = std::async(std::launch::async, burst, "two");
    EXPECT_EQ(f1.get()["value"], each);
    EXPECT_EQ(f2.get()["value"], each);
    ASSERT_TRUE(a.waitEvents(2 * each, 20s));
    ASSERT_TRUE(b.waitEvents(2 * each, 20s));
    auto ea = a.events(), eb = b.events();
    EXPECT_EQ(ea, eb);  // the same events in the same order
    std::map<std::string, int> next;
    for (const auto & e : ea) {
        ASSERT_EQ(e.size(), 2u) << e;
        EXPECT_EQ(e["name"], "cuvara-test");
        std::string tag = e["detail"]["tag"];
        EXPECT_EQ(e["detail"]["i"], next[tag]++) << "one publisher's events stay in order";
    }
    EXPECT_EQ(next["one"], each);
    EXPECT_EQ(next["two"], each);
}

// A stream whose wake-up descriptor cannot be made is refused at once (test.armFault stands for the system
// refusing it); the next stream works and no subscriber is left behind.
TEST(Events, AStreamWithoutAWakeUpIsRefused) {
    Host h;
    ASSERT_EQ(h.call("test.armFault", {{"point", "event-wake"}, {"what", "too many open files"}})["ok"], true);
    auto refused = h.client().Get("/api/events?t=" + h.token());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->body, "cannot open the event stream: too many open files");
    EXPECT_EQ(h.call("test.subscribers")["value"], 0);

    Stream s(h.port(), h.token());
    ASSERT_TRUE(s.waitHello(5s));
    h.call("test.emit", {{"name", "after"}, {"count", 1}});
    ASSERT_TRUE(s.waitEvents(1, 5s));
    EXPECT_EQ(s.events()[0]["name"], "after");
}

TEST(Events, NothingIsReplayedAndGoneClientsAreRemoved) {
    Host h;
    h.call("test.emit", {{"name", "early"}, {"count", 3}});
    {
        Stream s(h.port(), h.token());
        ASSERT_TRUE(s.waitHello(5s));
        EXPECT_EQ(h.call("test.subscribers")["value"], 1);
        h.call("test.emit", {{"name", "late"}, {"count", 1}});
        ASSERT_TRUE(s.waitEvents(1, 5s));
        EXPECT_EQ(s.events().size(), 1u);
        EXPECT_EQ(s.events()[0]["name"], "late");
    }
    // the client closed its socket: the host notices without waiting for a write
    EXPECT_TRUE(wait_for([&] { return h.call("test.subscribers")["value"] == 0; }, 5s));
}

TEST(Events, QuietStreamIsPingedEveryTwentySeconds) {
    Host h;
    Stream s(h.port(), h.token());
    ASSERT_TRUE(s.waitHello(5s));
    EXPECT_TRUE(wait_for([&] { return s.raw().find(": ping\n\n") != std::string::npos; }, 30s));
    std::string raw = s.raw();
    EXPECT_LT(raw.find(": hi\n\n"), raw.find(": ping\n\n"));
    EXPECT_TRUE(s.events().empty());
}

// A reader that stops reading keeps at most 512 waiting events and misses the rest; the publisher and
// the other streams go on at full speed.
TEST(Events, StalledReaderMissesEventsWithoutSlowingOthers) {
    Host h;
    Stream stalled(h.port(), h.token(), true), healthy(h.port(), h.token());
    ASSERT_TRUE(stalled.waitHello(5s));
    ASSERT_TRUE(healthy.waitHello(5s));
    // Bursts of 300 (each within a queue's room), the next one once the healthy stream has the last:
    // 12 MB in all, more than the queue and the socket buffers can hold for the stalled one.
    const int bursts = 20, each = 300, total = bursts * each;
    std::string pad(2000, 'x');
    for (int b = 0; b < bursts; ++b) {
        json r = h.call("test.emit", {{"name", "burst"}, {"count", each}, {"tag", std::to_string(b) + "/" + pad}});
        ASSERT_EQ(r["value"], each);  // the call returns although one reader does not read
        ASSERT_TRUE(healthy.waitEvents(static_cast<size_t>((b + 1) * each), 30s)) << "burst " << b;
    }
    auto seen = healthy.events();
    for (int k = 0; k < total; ++k) ASSERT_EQ(seen[k]["detail"]["i"], k % each);

    stalled.resume();
    std::this_thread::sleep_for(1s);
    h.call("test.emit", {{"name", "after"}, {"count", 1}});
    ASSERT_TRUE(wait_for([&] {
        auto ev = stalled.events();
        return !ev.empty() && ev.back()["name"] == "after";
    }, 30s)) << stalled.events().size() << " events; last bytes: " << stalled.raw().substr(stalled.raw().size() - 300);
    auto got = stalled.events();
    // Position of each received burst event in the order emitted: strictly increasing, with no gap in
    // the first 512 (nothing is dropped before the queue is full), and not all of them.
    std::vector<int> order;
    for (size_t k = 0; k + 1 < got.size(); ++k) {
        std::string tag = got[k]["detail"]["tag"];
        order.push_back(std::stoi(tag.substr(0, tag.find('/'))) * each + got[k]["detail"]["i"].get<int>());
    }
    ASSERT_GE(order.size(), 512u);
    EXPECT_LT(order.size(), static_cast<size_t>(total));
    for (size_t k = 0; k < order.size(); ++k) {
        if (k < 512) ASSERT_EQ(order[k], static_cast<int>(k));
        else ASSERT_GT(order[k], order[k - 1]);
    }
}

TEST(Jobs, RunListCancelAndPublishWholeRecords) {
    Host h;
    Stream s(h.port(), h.token());
    ASSERT_TRUE(s.waitHello(5s));
    testkit::TempDir tmp;
    std::string pidFile = tmp / "pid";
    json r = h.call("test.job", {{"title", "sleeper"}, {"program", "/bin/sh"},
                                 {"args", {"-c", "echo $$ > " + pidFile + "; exec sleep 300"}}});
    ASSERT_EQ(r["ok"], true) << r;
    std::string id = r["value"];
    EXPECT_EQ(id.rfind("test-", 0), 0u);
    int pid = readPid(pidFile, 10s);
    ASSERT_GT(pid, 0);

    json jobs = h.call("cuvara.jobs")["value"];
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0], (json{{"id", id}, {"kind", "test"}, {"state", "running"}, {"done", 0}, {"total", 0},
                             {"title", "sleeper"}}));
    EXPECT_TRUE(s.events().empty()) << "creating a job publishes nothing";

    EXPECT_EQ(h.call("cuvara.cancel", {{"id", id}}), (json{{"ok", true}, {"value", true}}));
    EXPECT_TRUE(waitGone(pid, 10s)) << "cancelling kills the job's child";
    ASSERT_TRUE(s.waitEvents(1, 10s));
    EXPECT_EQ(s.events()[0], (json{{"name", "cuvara-job"},
                                   {"detail", {{"id", id}, {"kind", "test"}, {"state", "cancelled"}, {"done", 0},
                                               {"total", 0}, {"title", "sleeper"}}}}));
    // finished jobs stay listed; unknown and repeated cancels are harmless
    EXPECT_EQ(h.call("cuvara.cancel", {{"id", id}})["value"], true);
    EXPECT_EQ(h.call("cuvara.cancel", {{"id", "download-1"}})["value"], true);
    EXPECT_EQ(h.call("cuvara.cancel")["value"], true);
    jobs = h.call("cuvara.jobs")["value"];
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["state"], "cancelled");
}

// Whatever a job's task throws ends that job as an error; the host and its other jobs go on. test.armFault
// arms a throw at the start of the next task of one kind.
TEST(Jobs, ATaskThatThrowsEndsItsJobAsAnError) {
    Host h;
    std::string grape = h.home() + "/Downloads/grape.gguf";
    std::filesystem::create_directories(h.home() + "/Downloads");
    write_file(grape, "GGUF and then some bytes");
    struct Case {
        std::string kind, method;
        json args;
        std::string what, error;
    };
    const std::vector<Case> cases = {
        {"download", "cuvara.download", {{"url", "https://127.0.0.1:1/thrown.gguf"}}, "disk on fire", "disk on fire"},
        {"import", "cuvara.import", {{"path", grape}}, "bad_alloc", "std::bad_alloc"},
        {"blend", "cuvara.blend", {{"sources", {grape}}}, "other", "unexpected failure"},
        {"test", "test.job", {{"program", "/bin/true"}}, "a JSON type error", "a JSON type error"},
    };
    for (const Case & c : cases) {
        ASSERT_EQ(h.call("test.armFault", {{"point", c.kind}, {"what", c.what}})["ok"], true);
        json r = h.call(c.method, c.args);
        ASSERT_EQ(r["ok"], true) << c.kind << " " << r;
        std::string id = r["value"];
        json end;
        ASSERT_TRUE(wait_for([&] {
            json jobs = h.call("cuvara.jobs")["value"];
            for (const auto & j : jobs)
                if (j["id"] == id && j["state"] != "running") end = j;
            return end.is_object();
        }, 20s)) << c.kind;
        EXPECT_EQ(end["state"], "error") << end;
        EXPECT_EQ(end["error"], c.error) << end;
    }
    // the fault fires once: the next job of a kind runs as usual
    json r = h.call("test.job", {{"program", "/bin/true"}});
    std::string id = r["value"];
    EXPECT_TRUE(wait_for([&] {
        json jobs = h.call("cuvara.jobs")["value"];
        for (const auto & j : jobs)
            if (j["id"] == id) return j["state"] == "done";
        return false;
    }, 20s));
    EXPECT_TRUE(std::filesystem::exists(grape)) << "the import never began";
}

TEST(Jobs, IdsStayUniqueWhenStartedTogether) {
    Host h;
    const int n = 40;
    std::vector<std::future<json>> calls;
    for (int i = 0; i < n; ++i)
        calls.push_back(std::async(std::launch::async, [&] {
            return h.call("test.job", {{"program", "/bin/true"}});
        }));
    std::set<std::string> ids;
    for (auto & c : calls) {
        json r = c.get();
        ASSERT_TRUE(r["value"].is_string()) << r;
        ids.insert(r["value"].get<std::string>());
    }
    EXPECT_EQ(ids.size(), static_cast<size_t>(n));
    ASSERT_TRUE(wait_for([&] {
        json jobs = h.call("cuvara.jobs")["value"];
        for (const auto & j : jobs)
            if (j["state"] != "done") return false;
        return jobs.size() == static_cast<size_t>(n);
    }, 30s));
}

TEST(Children, FolderEnvironmentInputAndErrors) {
    testkit::TempDir bin;
    write_file(bin / "probe", "#!/bin/sh\npwd\necho \"$CUVARA_PROBE\"\nreadlink /proc/self/fd/0\necho oops >&2\nexit 3\n");
    chmod((bin / "probe").c_str(), 0755);
    Host h(Env{{"CUVARA_PROBE", "from the host"}});
    json r = h.call("test.run", {{"program", bin / "probe"}, {"args", json::array()}, {"timeout", 30}});
    ASSERT_EQ(r["ok"], true) << r;
    EXPECT_EQ(r["value"]["out"], bin.path() + "\nfrom the host\n/dev/null\n");
    EXPECT_EQ(r["value"]["err"], "oops\n");
    EXPECT_EQ(r["value"]["code"], 3);
    // arguments pass one by one, without a shell
    r = h.call("test.run", {{"program", "/bin/echo"}, {"args", {"a b", "$HOME", "'q'"}}});
    EXPECT_EQ(r["value"]["out"], "a b $HOME 'q'\n");
    r = h.call("test.run", {{"program", bin / "missing"}});
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], "cannot start " + (bin / "missing") + ": No such file or directory");
}

// A time-out kills the child's whole process group, grandchildren included.
TEST(Children, TimeOutKillsTheWholeGroup) {
    Host h;
    testkit::TempDir tmp;
    std::string pidFile = tmp / "grandchild";
    auto begin = std::chrono::steady_clock::now();
    json r = h.call("test.run", {{"program", "/bin/sh"},
                                 {"args", {"-c", "sleep 300 & echo $! > " + pidFile + "; wait"}}, {"timeout", 1}});
    ASSERT_EQ(r["ok"], true) << r;
    EXPECT_EQ(r["value"]["describe"], "killed: timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 60s);
    int grandchild = readPid(pidFile, 1s);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(waitGone(grandchild, 10s));
}

TEST(Children, AdoptedChildDiesWithAKilledHost) {
    auto h = std::make_unique<Host>();
    json r = h->call("test.adopt", {{"program", "/bin/sleep"}, {"args", {"300"}}});
    ASSERT_EQ(r["ok"], true) << r;
    int pid = r["value"];
    ASSERT_TRUE(processAlive(pid));
    kill(h->process().pid(), SIGKILL);
    EXPECT_TRUE(waitGone(pid, 10s)) << "the adopted child outlived the host";
}

// A normal end (SIGTERM in headless use) runs shutdown and takes the adopted child's whole group down,
// and cancels running jobs.
TEST(Children, ShutdownEndsAdoptedGroupsAndJobs) {
    Host h;
    testkit::TempDir tmp;
    std::string pidFile = tmp / "grandchild", jobPid = tmp / "job";
    json r = h.call("test.adopt", {{"program", "/bin/sh"}, {"args", {"-c", "sleep 300 & echo $! > " + pidFile + "; wait"}}});
    ASSERT_EQ(r["ok"], true) << r;
    ASSERT_EQ(h.call("test.job", {{"program", "/bin/sh"}, {"args", {"-c", "echo $$ > " + jobPid + "; exec sleep 300"}}})["ok"], true);
    int grandchild = readPid(pidFile, 10s), job = readPid(jobPid, 10s);
    ASSERT_GT(grandchild, 0);
    ASSERT_GT(job, 0);
    kill(h.process().pid(), SIGTERM);
    EXPECT_EQ(h.process().wait(20s), 0);
    EXPECT_TRUE(waitGone(r["value"].get<int>(), 10s));
    EXPECT_TRUE(waitGone(grandchild, 10s));
    EXPECT_TRUE(waitGone(job, 10s));
}

}  // namespace
