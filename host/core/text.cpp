// Shared text rules: trimming, error-text cuts, lexical path cleaning.
#include "text.h"

#include <sstream>
#include <vector>

namespace cuvara {

std::string trimBlanks(const std::string & s) {
    const char * blanks = " \t\n\r\f\v";
    size_t a = s.find_first_not_of(blanks);
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(blanks);
    return s.substr(a, b - a + 1);
}

std::string lastBytes(const std::string & s, size_t limit) {
    if (s.size() <= limit) return s;
    size_t from = s.size() - limit;
    while (from < s.size() && (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80) ++from;
    return s.substr(from);
}

std::string cleanPath(const std::string & path) {
    bool rooted = !path.empty() && path[0] == '/';
    std::vector<std::string> out;
    std::stringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!out.empty() && out.back() != "..") out.pop_back();
            else if (!rooted) out.push_back("..");  // ".." above the root stays at the root
            continue;
        }
        out.push_back(part);
    }
    std::string s = rooted ? "/" : "";
    for (size_t i = 0; i < out.size(); ++i) s += (i ? "/" : "") + out[i];
    return s.empty() ? "." : s;
}

}  // namespace cuvara
