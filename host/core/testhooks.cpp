// Methods that exist only for the host's own tests (CUVARA_TEST_HOOKS=1): they provoke what no product
// method can show on demand yet (a faulting handler, a burst of events, an adopted long-running child, a
// job running a child, armed fault points). Never registered in normal runs; the engine registers its own
// ("test.enginePort") the same way.
#include <thread>

#include "children.h"
#include "events.h"
#include "faults.h"
#include "jobs.h"
#include "lifecycle.h"

namespace cuvara {

namespace {

std::vector<std::string> stringList(const Json & args, const char * key) {
    std::vector<std::string> out;
    auto it = args.find(key);
    if (it != args.end() && it->is_array())
        for (const auto & v : *it) out.push_back(v.is_string() ? v.get<std::string>() : v.dump());
    return out;
}

Json exitJson(const Exit & e) {
    return Json{{"code", e.code}, {"signal", e.signal}, {"describe", e.describe()}};
}

}  // namespace

void registerTestHooks(MethodTable & table) {
    // A fault inside a handler, the way a wrongly shaped argument would raise one.
    table.add("test.fault", [](const Json & args) -> Reply {
        return Reply::ok(args.at("missing").get<std::string>());
    });
    // `count` events named `name` with detail {"i": i, "tag": tag}, emitted from this call's task.
    table.add("test.emit", [](const Json & args) {
        int count = static_cast<int>(num(args, "count", 1));
        std::string name = argString(args, "name"), tag = argString(args, "tag");
        for (int i = 0; i < count; ++i) emit(name, Json{{"i", i}, {"tag", tag}});
        return Reply::ok(count);
    });
    table.add("test.subscribers", [](const Json &) { return Reply::ok(subscriberCount()); });
    // Starts `program` with `args`, adopted; returns its pid. A task waits for it so it never lingers.
    table.add("test.adopt", [](const Json & args) {
        Command cmd = command(Context::background(), argString(args, "program"), stringList(args, "args"));
        cmd.out = cmd.err = Output::discard;
        Child::Started s = start(cmd);
        if (!s.child) return Reply::fail(s.error);
        adopt(s.child);
        std::thread([c = s.child] { c->wait(); }).detach();
        return Reply::ok(s.child->pid());
    });
    // Runs a program to its end with a time-out in seconds; returns its exit and output.
    table.add("test.run", [](const Json & args) {
        auto limit = std::chrono::milliseconds(static_cast<long long>(num(args, "timeout", 60) * 1000));
        Collected c = collect(command(Context::withTimeout(limit), argString(args, "program"), stringList(args, "args")));
        if (!c.startError.empty()) return Reply::fail(c.startError);
        Json out = exitJson(c.exit);
        out["out"] = c.out;
        out["err"] = c.err;
        return Reply::ok(out);
    });
    // A "test" job whose task runs a program adopted and bound to the job's context.
    table.add("test.job", [](const Json & args) {
        NewJob job = newJob("test", Json{{"title", argString(args, "title")}});
        Command cmd = command(job.ctx, argString(args, "program"), stringList(args, "args"));
        runJob(job, [job, cmd] {
            Collected c = collect(cmd);
            if (!c.startError.empty()) push(job.id, Json{{"state", JobState::error}, {"error", c.startError}});
            else if (c.exit.killedBy != CancelReason::none) push(job.id, Json{{"state", JobState::cancelled}});
            else if (!c.exit.ok()) push(job.id, Json{{"state", JobState::error}, {"error", c.exit.describe()}});
            else push(job.id, Json{{"state", JobState::done}, {"done", 100}, {"total", 100}, {"out", c.out}});
        });
        return Reply::ok(job.id);
    });
    // The next pass through fault point `point` throws `what` ("bad_alloc", "other" or a message). Job kinds
    // name the start of their tasks; "download-body" is a download's write of received bytes.
    table.add("test.armFault", [](const Json & args) {
        armFault(argString(args, "point"), argString(args, "what"));
        return Reply::ok(true);
    });
}

}  // namespace cuvara
