// The end of a log file, read without holding it open: what a child wrote last is usually why it ended.
#pragma once

#include <cstddef>
#include <string>

namespace cuvara {

// The last n bytes of a file; the whole file when shorter; "" when it cannot be opened.
std::string readTail(const std::string & path, size_t n);

}  // namespace cuvara
