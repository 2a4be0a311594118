// Reading the end of a file that another process may still be writing.
#include "logtail.h"

#include <fstream>

namespace cuvara {

std::string readTail(const std::string & path, size_t n) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return "";
    f.seekg(0, std::ios::end);
    std::streamoff size = f.tellg();
    if (size < 0) return "";
    std::streamoff from = size > static_cast<std::streamoff>(n) ? size - static_cast<std::streamoff>(n) : 0;
    f.seekg(from);
    std::string text(static_cast<size_t>(size - from), '\0');
    f.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(f.gcount()));
    return text;
}

}  // namespace cuvara
