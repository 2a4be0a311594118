// Writing files so that they survive a power cut: what replaces a file by rename has reached the disk
// before the rename, and the rename itself is flushed with its folder. Every failure comes back as
// "OP PATH: reason" ("" on success).
#pragma once

#include <optional>
#include <string>

#include "platform.h"

namespace cuvara {

// Writes `bytes` as the whole content of `path` (created 0644 or truncated) and flushes it to the disk.
std::string writeFileSynced(const std::string & path, const std::string & bytes);
// Flushes an open file's bytes; `path` names it in the message.
std::string syncFile(const platform::File & file, const std::string & path);
// Flushes the entries of the folder holding `path` (after a rename into it or an unlink from it).
std::string syncFolderOf(const std::string & path);
// Writes `bytes` to "<path>.tmp", flushes it, renames it over `path` and flushes the folder: afterwards
// `path` holds either its old content or the new one, never a mix. The ".tmp" file is removed on failure.
std::string replaceFile(const std::string & path, const std::string & bytes);
// Creates `dir` and its missing parents (mode 0755 on Linux); failures show up at the next write.
void makeFolders(const std::string & dir);
// The content of a file up to its end or the first read error; nothing when it cannot be opened.
std::optional<std::string> readWholeFile(const std::string & path);

}  // namespace cuvara
