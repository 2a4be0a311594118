// Small text rules every host part shares: trimming, cutting error texts to their last bytes, and the lexical
// cleaning of paths. Pure functions; they never touch the file system.
#pragma once

#include <string>

namespace cuvara {

// Without blanks, tabs, line feeds, carriage returns, form feeds and vertical tabs at either end.
std::string trimBlanks(const std::string & s);

// The last `limit` bytes of a message (error texts in job records and chat results, engine failures), starting on
// a whole UTF-8 character so that the cut never leaves half of one.
std::string lastBytes(const std::string & s, size_t limit);

// "//", "." and ".." resolved without looking at the disk; ".." above the root stays at the root; "" gives ".".
std::string cleanPath(const std::string & path);

}  // namespace cuvara
