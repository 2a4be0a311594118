// The adopted set and the reap, linked in directly: the moment a child is reaped its process group id may
// be reused by an unrelated process, so by then the group must be out of the set killAdopted signals.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "children.h"

using namespace cuvara;

namespace {

TEST(AdoptedChildren, LeaveTheSetBeforeTheyAreReaped) {
    struct Case {
        const char * name;
        std::vector<std::string> args;
        bool cancel;  // ended by its context rather than by itself
    };
    const std::vector<Case> cases = {
        {"exits", {"-c", "exit 3"}, false},
        {"killed", {"-c", "exec sleep 30"}, true},
    };
    for (const Case & c : cases) {
        std::mutex seenLock;
        std::vector<std::pair<int, bool>> seen;  // (pid, still adopted) at each reap
        onReaped([&](int pid) {
            std::lock_guard<std::mutex> lock(seenLock);
            seen.emplace_back(pid, isAdopted(pid));
        });
        Context ctx = Context::background();
        Command cmd = command(ctx, "/bin/sh", c.args);
        cmd.out = cmd.err = Output::discard;
        Child::Started s = start(cmd);
        ASSERT_TRUE(s.child) << s.error;
        adopt(s.child);
        EXPECT_TRUE(isAdopted(s.child->pid())) << c.name;
        if (c.cancel) ctx.cancel();
        Exit e = s.child->wait();
        onReaped(nullptr);
        EXPECT_EQ(e.ok(), false) << c.name;
        std::lock_guard<std::mutex> lock(seenLock);
        ASSERT_EQ(seen.size(), 1u) << c.name;
        EXPECT_EQ(seen[0].first, s.child->pid()) << c.name;
        EXPECT_FALSE(seen[0].second) << c.name << ": still in the adopted set when reaped";
        EXPECT_FALSE(isAdopted(s.child->pid())) << c.name;
    }
}

}  // namespace
