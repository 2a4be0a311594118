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

struct NewJob {
    std::string id;  // kind, "-", and the wall clock in nanoseconds modulo 10^12 (bumped until unique)
    Context ctx;     // cancelled by "cuvara.cancel" and by shutdown; outlives the creating call
};

// Registers a "running" job; `fields` (an object) are copied over the initial record. Publishes nothing.
NewJob newJob(const std::string & kind, const Json & fields);
// Merges `fields` into the job's record and publishes the whole record as "cuvara-job".
void push(const std::string & id, const Json & fields);

Json listJobs();                        // copies of every record, finished ones included
void cancelJob(const std::string & id); // harmless for unknown and finished jobs
void cancelAllJobs();                   // shutdown
// A copy of the first record for which `match` is true (e.g. a running download of the same url).
std::optional<Json> findJob(const std::function<bool(const Json & record)> & match);

void registerJobMethods(MethodTable & table);

}  // namespace cuvara
