// Benchmarks: "cuvara.bench" runs llama-bench on a bottle to its end and keeps the 40 newest results in
// dataDir/bench.json; "cuvara.benchHistory" returns them. Updates of the file are serialised, so two
// benchmarks that end together both land in it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "options.h"
#include "rpc.h"

namespace cuvara {

constexpr size_t benchHistoryKept = 40;

// The list llama-bench printed, read from the first "[" of its standard output; none when it is not a
// JSON list of objects.
std::optional<Json> parseBenchOutput(const std::string & out);
// One result from that list and what the call asked for.
Json benchResult(const Json & entries, const std::string & model, int threads, GpuMode gpu, int64_t at);
// The llama-bench arguments; the layers on the GPU come from the GPU mode's row.
std::vector<std::string> benchArguments(const std::string & model, int threads, GpuMode gpu);

Json benchHistory();
// Puts a result in front of the stored history, keeping the newest 40. False when the file could not be written.
bool recordBench(const Json & result);

Reply benchMethod(const Json & args);

}  // namespace cuvara
