// The page's key-value store in dataDir/store.json, and the kit's small system methods (fs.write,
// sys.open, sys.notify, settings.get). The store file is read anew by every call and replaced only by an
// atomic write-then-rename under storeLock and a lock file shared with other Cuvara processes; an unreadable
// store is set aside, never silently discarded.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "rpc.h"
#include "text.h"  // cleanPath, which fs.write applies

namespace cuvara {

// The value stored under "ns:key", or null.
Json storeGet(const std::string & ns, const std::string & key);
// Stores `value` under "ns:key"; returns the file system's message on failure.
std::optional<std::string> storeSet(const std::string & ns, const std::string & key, const Json & value);

// Store members by their full name ("ns:key"); std::map keeps them in ascending byte order, the order the
// file is written in.
using StoreMembers = std::map<std::string, Json>;
// One read-modify-write of the whole store: `change` edits the members as read and returns whether the
// store is to be written. Other Cuvara processes on the same data folder wait for it (a lock file beside
// the store). Returns the file system's message on failure.
std::optional<std::string> storeUpdate(const std::function<bool(StoreMembers &)> & change);

// Writes `text` to homeDir joined with the relative `path`; "bad path" for anything that could leave it.
// With `unique` an existing file is never replaced: the first free name of "name.ext", "name (2).ext",
// "name (3).ext", ... is taken. `written`, when given, receives the path written, relative to homeDir with "/".
std::optional<std::string> writeHomeFile(const std::string & path, const std::string & text, bool unique = false,
                                         std::string * written = nullptr);
// Opens an http(s) link in the user's browser; "only web links can be opened" for anything else.
std::optional<std::string> openWebLink(const std::string & target);

void registerStoreMethods(MethodTable & table);

}  // namespace cuvara
