// The event stream, the job registry and child processes, through HTTP against the real host. Events
// and children come from the test-only methods (CUVARA_TEST_HOOKS=1): test.emit publishes a burst,
// test.job runs a program as a job, test.run runs one with a time-out, test.adopt adopts one.
// The Windows host (Cuvara.exe under Wine) runs the suite's own helper program instead of /bin/sh and its
// tools; Wine runs each Windows process as a Linux process whose command line is the Windows one, so its
// children are found there by a tag on their command lines.
#include <gtest/gtest.h>

#include <dirent.h>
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

// The helper program built for Windows beside Cuvara.exe, as the host names it.
std::string helper() {
    std::string host = getenv("CUVARA_TEST_WINDOWS_HOST");
    return hostPath(host.substr(0, host.rfind('/')) + "/children_helper.exe");
}

// The live Linux processes whose command line holds `tag` as a whole argument (the helper's "tag T" step).
std::vector<int> tagged(const std::string & tag) {
    std::vector<int> pids;
    DIR * d = opendir("/proc");
    while (dirent * e = d ? readdir(d) : nullptr) {
        int pid = atoi(e->d_name);
        if (pid <= 0) continue;
        std::string line = read_file("/proc/" + std::to_string(pid) + "/cmdline");
        if (line.find('\0' + tag + '\0') != std::string::npos && processAlive(pid)) pids.push_back(pid);
    }
    if (d) closedir(d);
    return pids;
}

// Waits until `n` processes carry `tag`; their pids, or fewer at the limit.
std::vector<int> waitTagged(const std::string & tag, size_t n, std::chrono::milliseconds limit) {
    std::vector<int> pids;
    wait_for([&] { return (pids = tagged(tag)).size() >= n; }, limit);
    return pids;
}

bool allGone(const std::vector<int> & pids, std::chrono::milliseconds limit) {
    for (int pid : pids)
        if (!waitGone(pid, limit)) return false;
    return true;
}

// A program that ends at once with success.
json trueProgram() {
    if (windowsHost()) return {{"program", helper()}, {"args", {"exit", "0"}}};
    return {{"program", "/bin/true"}};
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
    json r = windowsHost()
                 ? h.call("test.job", {{"title", "sleeper"}, {"program", helper()},
                                       {"args", {"tag", tmp.path(), "sleep", "300"}}})
                 : h.call("test.job", {{"title", "sleeper"}, {"program", "/bin/sh"},
                                       {"args", {"-c", "echo $$ > " + pidFile + "; exec sleep 300"}}});
    ASSERT_EQ(r["ok"], true) << r;
    std::string id = r["value"];
    EXPECT_EQ(id.rfind("test-", 0), 0u);
    int pid = windowsHost() ? waitTagged(tmp.path(), 1, 60s).at(0) : readPid(pidFile, 10s);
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
    std::string grape = h.home() + "/Downloads/grape.gguf", hostGrape = hostPath(grape);
    std::filesystem::create_directories(h.home() + "/Downloads");
    write_file(grape, "GGUF and then some bytes");
    struct Case {
        std::string kind, method;
        json args;
        std::string what, error;
    };
    const std::vector<Case> cases = {
        {"download", "cuvara.download", {{"url", "https://127.0.0.1:1/thrown.gguf"}}, "disk on fire", "disk on fire"},
        {"import", "cuvara.import", {{"path", hostGrape}}, "bad_alloc", "std::bad_alloc"},
        {"blend", "cuvara.blend", {{"sources", {hostGrape}}}, "other", "unexpected failure"},
        {"test", "test.job", trueProgram(), "a JSON type error", "a JSON type error"},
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
    json r = h.call("test.job", trueProgram());
    std::string id = r["value"];
    EXPECT_TRUE(wait_for([&] {
        json jobs = h.call("cuvara.jobs")["value"];
        for (const auto & j : jobs)
            if (j["id"] == id) return j["state"] == "done";
        return false;
    }, windowsHost() ? 60s : 20s));
    EXPECT_TRUE(std::filesystem::exists(grape)) << "the import never began";
}

TEST(Jobs, IdsStayUniqueWhenStartedTogether) {
    Host h;
    const int n = 40;
    std::vector<std::future<json>> calls;
    for (int i = 0; i < n; ++i)
        calls.push_back(std::async(std::launch::async, [&] {
            return h.call("test.job", trueProgram());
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
    }, windowsHost() ? 180s : 30s));
}

TEST(Children, FolderEnvironmentInputAndErrors) {
    testkit::TempDir bin;
    if (windowsHost()) {
        // the helper copied into a folder of its own, which becomes its working folder
        std::filesystem::copy_file(localPath(helper()), bin / "probe.exe");
        Host h(Env{{"CUVARA_PROBE", "from the host"}});
        json r = h.call("test.run", {{"program", hostPath(bin / "probe.exe")},
                                     {"args", {"pwd", "env", "CUVARA_PROBE", "input", "err", "oops", "exit", "3"}},
                                     {"timeout", 60}});
        ASSERT_EQ(r["ok"], true) << r;
        std::string out = r["value"]["out"];
        size_t eol = out.find('\n');
        ASSERT_NE(eol, std::string::npos) << out;
        EXPECT_EQ(localPath(out.substr(0, eol)), bin.path());
        EXPECT_EQ(out.substr(eol + 1), "from the host\nthe null device\n");
        EXPECT_EQ(r["value"]["err"], "oops\n");
        EXPECT_EQ(r["value"]["code"], 3);
        // arguments pass one by one, without a shell, whatever quoting Windows command lines need
        r = h.call("test.run", {{"program", helper()},
                                {"args", {"args", "a b", "$HOME", "'q'", "say \"hi\"", "ends in \\", "", "%PATH%"}}});
        EXPECT_EQ(r["value"]["out"], "a b\n$HOME\n'q'\nsay \"hi\"\nends in \\\n\n%PATH%\n");
        r = h.call("test.run", {{"program", hostPath(bin / "missing.exe")}});
        EXPECT_EQ(r["ok"], false);
        std::string error = r["error"];
        EXPECT_EQ(error.rfind("cannot start " + hostPath(bin / "missing.exe") + ": ", 0), 0u) << error;
        return;
    }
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
    if (windowsHost()) {
        // long enough for Wine to start the grandchild, which the helper then reports
        json r = h.call("test.run", {{"program", helper()},
                                     {"args", {"tag", tmp.path(), "grandchild", "300", "sleep", "300"}}, {"timeout", 15}});
        ASSERT_EQ(r["ok"], true) << r;
        EXPECT_EQ(r["value"]["describe"], "killed: timed out") << r;  // with the helper's own words when it failed
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 60s);
        ASSERT_EQ(r["value"]["out"], "started\n") << "the grandchild never started";
        EXPECT_TRUE(wait_for([&] { return tagged(tmp.path()).empty(); }, 10s)) << "the grandchild outlived the time-out";
        return;
    }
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
    testkit::TempDir tmp;
    json r = windowsHost() ? h->call("test.adopt", {{"program", helper()}, {"args", {"tag", tmp.path(), "sleep", "300"}}})
                           : h->call("test.adopt", {{"program", "/bin/sleep"}, {"args", {"300"}}});
    ASSERT_EQ(r["ok"], true) << r;
    int pid = windowsHost() ? waitTagged(tmp.path(), 1, 60s).at(0) : r["value"].get<int>();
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
    if (windowsHost()) {
        std::string adopted = tmp / "adopted", job = tmp / "job";
        // Wine shows a process from its creation on (suspended, before the host has put it in its job, and as
        // a passing copy while it starts another), so the children mark a file once their grandchild runs.
        auto args = [](const std::string & tag) {
            return json{"tag", tag, "grandchild", "300", "mark", hostPath(tag + ".started"), "sleep", "300"};
        };
        json r = h.call("test.adopt", {{"program", helper()}, {"args", args(adopted)}});
        ASSERT_EQ(r["ok"], true) << r;
        ASSERT_EQ(h.call("test.job", {{"program", helper()}, {"args", args(job)}})["ok"], true);
        ASSERT_TRUE(wait_for([&] {
            return std::filesystem::exists(adopted + ".started") && std::filesystem::exists(job + ".started");
        }, 60s));
        std::vector<int> group = tagged(adopted), jobs = tagged(job);
        ASSERT_EQ(group.size(), 2u) << "the adopted child and its grandchild";
        ASSERT_EQ(jobs.size(), 2u) << "the job's child and its grandchild";
        // Wine hands no quit request to a program of the Windows GUI subsystem from a Linux signal (SIGINT does
        // not reach it); SIGTERM ends its process, and everything the host started ends with it.
        kill(h.process().pid(), SIGTERM);
        EXPECT_NE(h.process().wait(60s), -1);
        EXPECT_TRUE(allGone(group, 10s));
        EXPECT_TRUE(allGone(jobs, 10s));
        return;
    }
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
