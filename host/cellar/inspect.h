// What the host knows about one GGUF file: the inspection report printed by `cuvara-fuse --inspect`, kept
// in a cache keyed by path, modification time and size, and the flat bottle record the listing shows.
// inspectLock is held only for the cache lookup and the store, never while the tool runs.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "rpc.h"

namespace cuvara {

// The report of one file; never fails: a failed inspection is {"ok": false, "error": ...}. Every caller
// gets the same shared object for the same (path, mtime, size).
std::shared_ptr<const Json> inspectFile(const std::string & path);

// The bottle record of a file, or nothing when the file cannot be examined.
std::optional<Json> bottle(const std::string & path);

}  // namespace cuvara
