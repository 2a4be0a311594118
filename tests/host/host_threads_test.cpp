// The catch at the top of the host's own threads, linked in directly: whatever a body throws is reported
// with its message and the process goes on, also when the report itself throws.
#include <gtest/gtest.h>

#include <future>
#include <new>
#include <stdexcept>
#include <vector>

#include "core/faults.h"
#include "core/threads.h"

using namespace cuvara;

namespace {

TEST(GuardedThreads, ReportWhatTheBodyThrew) {
    struct Case {
        const char * name;
        std::function<void()> body;
        const char * armed;    // what the thread's fault point throws first; nullptr: not armed
        bool ran;              // the body ran to its end
        const char * message;  // what the report is told; nullptr: no report
    };
    const std::vector<Case> cases = {
        {"returns", [] {}, nullptr, true, nullptr},
        {"runtime error", [] { throw std::runtime_error("the relay broke"); }, nullptr, false, "the relay broke"},
        {"allocation", [] { throw std::bad_alloc(); }, nullptr, false, "std::bad_alloc"},
        {"no exception", [] { throw 7; }, nullptr, false, "unexpected failure"},
        {"fault point", [] {}, "armed failure", false, "armed failure"},
    };
    for (const Case & c : cases) {
        std::string name = std::string("test-") + c.name;
        if (c.armed) armFault(name, c.armed);
        std::vector<std::string> reports;
        bool ran = guarded(name, c.body, [&](const std::string & m) { reports.push_back(m); });
        EXPECT_EQ(ran, c.ran) << c.name;
        EXPECT_EQ(reports, c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{}) << c.name;
    }
}

TEST(GuardedThreads, AReportThatThrowsIsDropped) {
    EXPECT_FALSE(guarded("test-report", [] { throw std::runtime_error("first"); },
                         [](const std::string &) { throw std::runtime_error("second"); }));
    EXPECT_FALSE(guarded("test-no-report", [] { throw std::runtime_error("first"); }));
}

TEST(GuardedThreads, ASpawnedThreadThatThrowsIsReportedAndTheProcessLives) {
    std::promise<std::string> reported;
    spawnGuarded("test-spawned", [] { throw std::logic_error("spawned body failed"); },
                 [&](const std::string & m) { reported.set_value(m); });
    EXPECT_EQ(reported.get_future().get(), "spawned body failed");

    std::promise<void> ran;
    spawnGuarded("test-spawned-fine", [&] { ran.set_value(); });
    ran.get_future().get();
}

}  // namespace
