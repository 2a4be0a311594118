// The job registry: ids, cancellation contexts and loosely typed records of background work (downloads,
// imports, blends). Only the task that owns a job pushes to it; every push publishes the whole record.
// jobLock is never held while an event is published or a cancel function runs.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "context.h"
#include "rpc.h"

namespace cuvara {

// A job's state; spelled "running", "done", "error" and "cancelled" in its record and only there.
enum class JobState { running, done, error, cancelled };
NLOHMANN_JSON_SERIALIZE_ENUM(JobState, {
    {JobState::running, "running"},
    {JobState::done, "done"},
    {JobState::error, "error"},
    {JobState::cancelled, "cancelled"},
})

struct NewJob {
    std::string id;  // kind, "-", and the wall clock in nanoseconds modulo 10^12 (bumped until unique)
    Context ctx;     // cancelled by "cuvara.cancel" and by shutdown; outlives the creating call
};

// Registers a "running" job; `fields` (an object) are copied over the initial record. Publishes nothing.
NewJob newJob(const std::string & kind, const Json & fields);
// Merges `fields` into the job's record and publishes the whole record as "cuvara-job". Error texts
// ("error", "retry_error") are kept as keptError cuts them.
void push(const std::string & id, const Json & fields);

// Runs a job's task on a detached thread of its own. Whatever the task throws (a JSON type error, a failed
// allocation, a file system error) ends the job as "error" with the exception's message, never the host.
// Before the task begins it passes the fault point named after the job's kind (see faults.h).
void runJob(const NewJob & job, std::function<void()> task);

Json listJobs();                        // copies of every record, finished ones included
void cancelJob(const std::string & id); // harmless for unknown and finished jobs
void cancelAllJobs();                   // shutdown
// The id of the running job whose record's "url" is `url` (a download), or "" when there is none.
std::string runningJobFor(const std::string & url);

void registerJobMethods(MethodTable & table);

}  // namespace cuvara
