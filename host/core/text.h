// Small text rules every host part shares: trimming and affixes, cutting error texts to their last bytes, the
// clamp of numbers to 64-bit integers, and the lexical cleaning of paths. Pure functions; they never touch the file system.
#pragma once

#include <string>

namespace cuvara {

// A blank: space, tab, line feed, carriage return, form feed or vertical tab.
bool isBlank(char c);
// Without blanks at either end.
std::string trimBlanks(const std::string & s);

bool startsWith(const std::string & s, const std::string & head);
bool endsWith(const std::string & s, const std::string & tail);

// ASCII letters in lower case; every other byte as it is.
std::string lower(std::string s);

// The last `limit` bytes of a message (error texts in job records and chat results, engine failures), starting on
// a whole UTF-8 character so that the cut never leaves half of one.
std::string lastBytes(const std::string & s, size_t limit);
// Bytes of an error text kept where it is written into a job record or a chat result.
constexpr size_t keptErrorBytes = 300;
// An error text as a record keeps it: its last keptErrorBytes.
std::string keptError(const std::string & s);
// The first `limit` bytes (a blend's name), ending before a UTF-8 character that would not fit whole.
std::string firstBytes(const std::string & s, size_t limit);

// A number as a 64-bit integer: the fraction dropped, beyond either end the end itself, NaN as 0.
long long clampToInt64(double v);

// A bottle's name: the path's final element (after the last "/" or "\\") without its extension (from the
// last "."), case kept.
std::string bottleName(const std::string & path);

// A system failure as the user sees it: "OP PATH: reason", the system's reason starting in lower case
// ("write /home/me/Cuvara/Cellar/x.gguf.part: no space left on device").
std::string sysError(const std::string & op, const std::string & path, int err);

// Every "\\" as "/": paths as the page shows them, the same on every system.
std::string slashes(std::string path);

// Paths as the system takes them: names split at every separator it accepts and joined with its own
// (platform::pathSeparator).

// "//", "." and ".." resolved without looking at the disk; ".." above the root stays at the root; "" gives ".".
std::string cleanPath(const std::string & path);
// `name` after `dir` with one separator between; an empty `dir` gives `name` alone (a relative path, never
// one under the root).
std::string joinPath(const std::string & dir, const std::string & name);
// The final element, and the cleaned folder before the last separator ("." when there is none).
std::string baseName(const std::string & path);
std::string dirName(const std::string & path);

}  // namespace cuvara
