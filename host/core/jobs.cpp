// The job registry and its two methods, "cuvara.jobs" and "cuvara.cancel".
#include "jobs.h"

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "events.h"
#include "faults.h"
#include "text.h"
#include "threads.h"

namespace cuvara {

namespace {

// Keeps a record and a cancellation context for each job, and publishes every pushed change as an
// event. newJob() registers the job, runJob() runs its task on a thread of its own, and the task
// reports progress and its end state through push(). Cancelling only signals the context; the
// record changes when something pushes to it. jobLock guards the registry and is released before
// events are emitted or callbacks run.
struct Job {
    Json m;       // the record
    Context ctx;
};

std::mutex jobLock;
std::map<std::string, Job> jobRegistry;  // guarded by jobLock; entries are never removed

}  // namespace

NewJob newJob(const std::string & kind, const Json & fields) {
    Context ctx = Context::background();
    auto now = std::chrono::system_clock::now().time_since_epoch();
    // The remainder repeats every 1000 seconds, so a stamp can also meet that of a much older job,
    // whose entry is still there.
    long long stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() % 1000000000000LL;
    std::lock_guard<std::mutex> lock(jobLock);
    // Two jobs started within the clock's resolution would share a stamp: take the next free number.
    std::string id;
    for (;; ++stamp) {
        id = kind + "-" + std::to_string(stamp);
        if (jobRegistry.find(id) == jobRegistry.end()) break;
    }
    Json record = Json::object();
    record["id"] = id;
    record["kind"] = kind;
    record["state"] = JobState::running;
    record["done"] = 0;
    record["total"] = 0;
    // Caller fields go in last and may replace the defaults above, such as "total"; the registry
    // key stays the id made here.
    if (fields.is_object())
        for (auto it = fields.begin(); it != fields.end(); ++it) record[it.key()] = it.value();
    jobRegistry.emplace(id, Job{std::move(record), ctx});
    return NewJob{id, ctx};
}

void push(const std::string & id, const Json & fields) {
    Json copy;
    {
        std::lock_guard<std::mutex> lock(jobLock);
        auto it = jobRegistry.find(id);
        if (it == jobRegistry.end()) return;
        if (fields.is_object())
            for (auto f = fields.begin(); f != fields.end(); ++f) {
                // Only text under these two keys goes through keptError(); other values are stored
                // as given.
                bool error = (f.key() == "error" || f.key() == "retry_error") && f.value().is_string();
                it->second.m[f.key()] = error ? Json(keptError(f.value().get<std::string>())) : f.value();
            }
        // The copy lets emit() run after jobLock is released, with the record as this push left
        // it.
        copy = it->second.m;
    }
    emit("cuvara-job", copy);
}

void runJob(const NewJob & job, std::function<void()> task) {
    // Cutting at the last dash keeps dashes within a kind: "a-b-123" gives "a-b".
    std::string kind = job.id.substr(0, job.id.rfind('-'));
    // The thread is detached and may outlive the caller's NewJob, so it takes its own copies of
    // the id and the task.
    std::thread([id = job.id, kind, task = std::move(task)] {
        std::string error;
        try {
            passFaultPoint(kind);
            task();
            // A normal return pushes nothing, so the task itself must have pushed its final state
            // or the record stays "running".
            return;
        } catch (...) {
            // Everything is caught, because an exception leaving a thread's function would end the
            // whole process.
            error = thrownMessage();
        }
        try {
            push(id, Json{{"state", JobState::error}, {"error", error}});
        } catch (...) {
            // nothing left to tell: the record stays as it was
        }
    }).detach();
}

Json listJobs() {
    Json list = Json::array();
    std::lock_guard<std::mutex> lock(jobLock);
    for (const auto & [id, job] : jobRegistry) list.push_back(job.m);
    return list;
}

void cancelJob(const std::string & id) {
    std::optional<Context> ctx;
    {
        std::lock_guard<std::mutex> lock(jobLock);
        auto it = jobRegistry.find(id);
        if (it != jobRegistry.end()) ctx = it->second.ctx;
    }
    // Cancelled after jobLock is released, because the callbacks run on this thread and may call
    // push(). An unknown id does nothing.
    if (ctx) ctx->cancel();
}

void cancelAllJobs() {
    // Cancel functions run outside jobLock, so a callback that pushes cannot deadlock.
    std::vector<Context> all;
    {
        std::lock_guard<std::mutex> lock(jobLock);
        for (const auto & [id, job] : jobRegistry) all.push_back(job.ctx);
    }
    for (const auto & c : all) c.cancel();
}

std::string runningJobFor(const std::string & url) {
    std::lock_guard<std::mutex> lock(jobLock);
    for (const auto & [id, job] : jobRegistry) {
        auto u = job.m.find("url");
        // A record without a state counts as failed, so it is not reported as running.
        if (u != job.m.end() && *u == url && job.m.value("state", JobState::error) == JobState::running) return id;
    }
    return "";
}

void registerJobMethods(MethodTable & table) {
    table.add("cuvara.jobs", [](const Json &) { return Reply::ok(listJobs()); });
    table.add("cuvara.cancel", [](const Json & args) {
        cancelJob(argString(args, "id"));
        return Reply::ok(true);
    });
}

}  // namespace cuvara
