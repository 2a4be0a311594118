// Child programs started, read, waited for and killed through the host's children layer, with a small helper
// program of the suite's own (children_helper) as the child. Built for Linux and for Windows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/children.h"

using namespace cuvara;

namespace {

const std::string helper = CUVARA_CHILDREN_HELPER;

std::string pattern(size_t size) {
    std::string p(size, 'a');
    for (size_t k = 0; k < size; ++k) p[k] = k % 64 == 63 ? '\n' : char('a' + k % 26);
    return p;
}

TEST(Children, RunToTheirEnd) {
    struct Case {
        const char * name;
        std::vector<std::string> args;
        std::string out, err;  // exactly what the child wrote
        std::string describe;
        bool ok;
    };
    const size_t big = 1 << 20;  // far more than a pipe holds, on both pipes at once
    const std::vector<std::string> odd = {"plain", "with space", "", "quote\"inside", "\"quoted\"", "trailing\\",
                                          "back\\slash", "two\\\\ \"mixed\" \\\\\"", "ünïcödé 日本語", "tab\there"};
    std::string oddLines;
    for (const auto & a : odd) oddLines += a + "\n";
    std::vector<std::string> oddArgs = {"args"};
    oddArgs.insert(oddArgs.end(), odd.begin(), odd.end());
    const std::vector<Case> cases = {
        {"both outputs in full", {"both", std::to_string(big)}, pattern(big), pattern(big), "exit status 0", true},
        {"exit code", {"both", "100", "exit", "3"}, pattern(100), pattern(100), "exit status 3", false},
        {"high exit code", {"exit", "200"}, "", "", "exit status 200", false},
        {"arguments intact", oddArgs, oddLines, "", "exit status 0", true},
    };
    for (const Case & c : cases) {
        Collected r = collect(command(Context::background(), helper, c.args));
        ASSERT_EQ(r.startError, "") << c.name;
        EXPECT_EQ(r.out.size(), c.out.size()) << c.name;
        EXPECT_TRUE(r.out == c.out) << c.name << ": standard output differs";
        EXPECT_TRUE(r.err == c.err) << c.name << ": standard error differs";
        EXPECT_EQ(r.exit.describe(), c.describe) << c.name;
        EXPECT_EQ(r.exit.ok(), c.ok) << c.name;
    }
}

// A program that has said all it has to say but does not end (as an engine program under Wine can hang in its
// exit) is ended once its output is whole; one that ends by itself keeps its own exit.
TEST(Children, CollectUntilTheOutputIsWhole) {
    struct Case {
        const char * name;
        std::vector<std::string> args;
        std::string out;
        std::string describe;
    };
    const std::vector<Case> cases = {
        {"says all, then hangs", {"both", "100", "sleep", "600"}, pattern(100), "exit status 0"},
        {"says all, then ends", {"both", "100", "exit", "3"}, pattern(100), "exit status 3"},
        {"never says all", {"both", "50"}, pattern(50), "exit status 0"},
    };
    for (const Case & c : cases) {
        // the time-out only keeps a broken run from hanging the suite: no case comes near it
        Collected r = collectUntil(command(Context::withTimeout(std::chrono::seconds(120)), helper, c.args),
                                   [](const std::string & out) { return out.size() >= 100; },
                                   std::chrono::milliseconds(300));
        EXPECT_TRUE(r.out == c.out) << c.name << ": " << r.out.size() << " bytes";
        EXPECT_EQ(r.exit.describe(), c.describe) << c.name;
        EXPECT_EQ(r.exit.killedBy, CancelReason::none) << c.name;
    }
}

// The child starts a grandchild that shares its standard output and would say "woke" after a while: a kill
// that missed the grandchild leaves the pipe open until then and lets "woke" through.
TEST(Children, KillsTakeTheGrandchildren) {
    struct Case {
        const char * name;
        bool timeout;  // else cancelled once the grandchild runs
        std::string describe;
    };
    const std::vector<Case> cases = {
        {"cancelled", false, "killed: cancelled"},
        {"timed out", true, "killed: timed out"},
    };
    for (const Case & c : cases) {
        Context ctx = c.timeout ? Context::withTimeout(std::chrono::seconds(3)) : Context::background();
        Command cmd = command(ctx, helper, {"grandchild", "40", "sleep", "40"});
        cmd.err = Output::discard;
        Child::Started s = start(cmd);
        ASSERT_TRUE(s.child) << c.name << ": " << s.error;
        std::string pending, line, rest;
        bool started = readLine(s.child->outPipe(), pending, line) && line == "started";
        if (!c.timeout) {
            ASSERT_TRUE(started) << c.name;
            ctx.cancel();
        }
        while (readLine(s.child->outPipe(), pending, line)) rest += line + "\n";
        Exit e = s.child->wait();
        EXPECT_EQ(e.describe(), c.describe) << c.name;
        EXPECT_FALSE(e.ok()) << c.name;
        EXPECT_EQ(rest, "") << c.name << ": the child or its grandchild lived on";
    }
}

TEST(Children, MissingProgramCannotStart) {
    const std::string missing = helper + "-missing";
    Child::Started s = start(command(Context::background(), missing, {}));
    EXPECT_FALSE(s.child);
    EXPECT_EQ(s.error.rfind("cannot start " + missing + ": ", 0), 0u) << s.error;
    EXPECT_GT(s.error.size(), ("cannot start " + missing + ": ").size()) << "no reason given";
}

}  // namespace
