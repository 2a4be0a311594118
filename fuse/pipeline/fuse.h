// The one entry point of the fusion pipeline: sources and a recipe in, one output GGUF out.
// No failure escapes `fuse`: every failure becomes a FuseResult with ok false and its message.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cuvara {

struct FuseProgress {
    float fraction = 0.0f;  // 0 to 1
    std::string stage;
};

struct FuseResult {
    bool ok = false;
    std::string message;
    std::string path;
    int64_t tensors = 0;
    int64_t params = 0;
    int64_t fallback = 0;
    // tensors that only the base gave, because no other source had one of their name and shape: a fusion
    // of two or more sources in which every tensor is such a one blended nothing
    int64_t alone = 0;
    int64_t layers = 0;
    uint64_t bytes = 0;
    double seconds = 0.0;
};

using ProgressFn = std::function<void(const FuseProgress &)>;

// threads <= 0: as many as the hardware offers. cancel may be null; progress may be empty.
FuseResult fuse(const std::vector<std::string> & sources, const std::string & recipe, const std::string & out,
                int32_t threads, const std::atomic<bool> * cancel, const ProgressFn & progress);

}  // namespace cuvara
