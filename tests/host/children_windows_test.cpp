// Windows only: the host's job object kills every child when the host process dies, even when it is killed
// from outside and runs no code of its own. The helper plays the host: it starts a grandchild through the
// same spawn and is then terminated alone.
#include <gtest/gtest.h>

#include <windows.h>

#include "core/children.h"

using namespace cuvara;

namespace {

TEST(ChildrenWindows, DieWithTheProcessHoldingTheirJob) {
    Command cmd = command(Context::background(), CUVARA_CHILDREN_HELPER, {"grandchild", "40", "sleep", "40"});
    cmd.err = Output::discard;
    Child::Started s = start(cmd);
    ASSERT_TRUE(s.child) << s.error;
    std::string pending, line, rest;
    ASSERT_TRUE(readLine(s.child->outPipe(), pending, line));
    ASSERT_EQ(line, "started");
    // the helper alone, not its job: only the closing of the helper's own job can end the grandchild
    HANDLE helper = OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(s.child->pid()));
    ASSERT_NE(helper, nullptr);
    ASSERT_TRUE(TerminateProcess(helper, 9));
    CloseHandle(helper);
    while (readLine(s.child->outPipe(), pending, line)) rest += line + "\n";
    EXPECT_EQ(rest, "") << "the grandchild outlived the process that started it";
    EXPECT_EQ(s.child->wait().describe(), "exit status 9");
}

}  // namespace
