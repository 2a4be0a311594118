// Windows only: the host's job object kills every child when the host process dies, even when it is killed
// from outside and runs no code of its own. The helper plays the host: it starts a grandchild through the
// same spawn and is then terminated alone. And a child's working folder, its program's own, is read with
// either separator.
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

TEST(ChildrenWindows, WorkingFolderIsTheProgramsOwn) {
    struct Case {
        std::string program, dir;
    };
    const std::vector<Case> cases = {
        {"C:\\Program Files\\Cuvara\\engine\\llama-server.exe", "C:\\Program Files\\Cuvara\\engine"},
        {"Z:\\tmp\\bin/engine/cuvara-fuse.exe", "Z:\\tmp\\bin\\engine"},
        {"Z:/tmp/engine/cuvara-fuse.exe", "Z:\\tmp\\engine"},
        {"C:\\cuvara-fuse.exe", "C:\\"},
        {"Z:/cuvara-fuse.exe", "Z:\\"},
        {"engine\\cuvara-fuse.exe", "engine"},
        {"cuvara-fuse.exe", ""},
    };
    for (const auto & c : cases) EXPECT_EQ(command(Context::background(), c.program, {}).dir, c.dir) << c.program;
}

}  // namespace
