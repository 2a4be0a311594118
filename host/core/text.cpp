// Shared text rules: trimming and affixes, error-text cuts, the 64-bit clamp, lexical path cleaning.
#include "text.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <vector>

#include "platform.h"

namespace cuvara {

namespace {

const char * const blanks = " \t\n\r\f\v";

}  // namespace

// strchr also matches the string's terminating zero, so without the first test a NUL byte would
// count as a blank.
bool isBlank(char c) { return c != '\0' && std::strchr(blanks, c) != nullptr; }

std::string trimBlanks(const std::string & s) {
    size_t a = s.find_first_not_of(blanks);
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(blanks);
    return s.substr(a, b - a + 1);
}

// compare clamps the range to the length of `s`, so a shorter `s` simply compares unequal.
bool startsWith(const std::string & s, const std::string & head) { return s.compare(0, head.size(), head) == 0; }

bool endsWith(const std::string & s, const std::string & tail) {
    // The length test must come first: the subtraction is unsigned and would wrap for a shorter
    // `s`.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string lower(std::string s) {
    for (char & c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

namespace {

// UTF-8 bytes after the first of a character have the bit form 10xxxxxx.
bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string lastBytes(const std::string & s, size_t limit) {
    if (s.size() <= limit) return s;
    // The cut only moves forward, so the result may be shorter than `limit`: for "aé" (3 bytes)
    // and limit 1, `from` starts at 2 inside the "é", moves to 3, and the result is empty.
    size_t from = s.size() - limit;
    while (from < s.size() && continuationByte(s[from])) ++from;
    return s.substr(from);
}

std::string keptError(const std::string & s) { return lastBytes(s, keptErrorBytes); }

long long clampToInt64(double v) {
    // NaN fails both comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(v)) return 0;
    // 2^63 is the first double past the top; every double between the ends converts without overflow
    if (v >= 9223372036854775808.0) return std::numeric_limits<long long>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<long long>::min();
    return static_cast<long long>(v);
}

std::string firstBytes(const std::string & s, size_t limit) {
    if (s.size() <= limit) return s;
    // s[end] is the first byte dropped, and it exists because of the early return. If it continues
    // a character, `end` backs up to that character's start: "aé" with limit 2 gives "a".
    size_t end = limit;
    while (end > 0 && continuationByte(s[end])) --end;
    return s.substr(0, end);
}

std::string bottleName(const std::string & path) {
    size_t slash = path.find_last_of("/\\");
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // Searched in the final element only, so a dot in a folder name never cuts; "x.tar.gz" gives
    // "x.tar" and ".gguf" gives "".
    size_t dot = base.rfind('.');
    return dot == std::string::npos ? base : base.substr(0, dot);
}

std::string sysError(const std::string & op, const std::string & path, int err) {
    std::string reason = strerror(err);
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    return op + " " + path + ": " + reason;
}

std::string slashes(std::string path) {
    for (char & c : path)
        if (c == '\\') c = '/';
    return path;
}

namespace {

size_t lastSeparator(const std::string & path) {
    // The test runs before the decrement, so index 0 is still checked and an empty path ends at
    // once.
    for (size_t i = path.size(); i-- > 0;)
        if (platform::isSeparator(path[i])) return i;
    return std::string::npos;
}

}  // namespace

std::string cleanPath(const std::string & path) {
    bool rooted = !path.empty() && platform::isSeparator(path[0]);
    std::vector<std::string> out;
    // Starts with one empty part so that back() is valid from the first character.
    std::vector<std::string> parts(1);
    for (char c : path) {
        if (platform::isSeparator(c)) parts.emplace_back();
        else parts.back() += c;
    }
    for (const std::string & part : parts) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // Only a real name is taken back; leading ".." parts pile up in a relative path.
            // "a/../../b" becomes "../b", while "/a/../../b" becomes "/b".
            if (!out.empty() && out.back() != "..") out.pop_back();
            else if (!rooted) out.push_back("..");  // ".." above the root stays at the root
            continue;
        }
        out.push_back(part);
    }
    std::string s = rooted ? std::string(1, platform::pathSeparator) : "";
    for (size_t i = 0; i < out.size(); ++i) {
        if (i) s += platform::pathSeparator;
        s += out[i];
    }
    return s.empty() ? "." : s;
}

std::string joinPath(const std::string & dir, const std::string & name) {
    if (dir.empty()) return name;
    return platform::isSeparator(dir.back()) ? dir + name : dir + platform::pathSeparator + name;
}

std::string baseName(const std::string & path) {
    size_t slash = lastSeparator(path);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dirName(const std::string & path) {
    size_t slash = lastSeparator(path);
    if (slash == std::string::npos) return ".";
    // With the separator at index 0 it is kept, so "/a" gives the root; an empty string would be
    // cleaned to ".".
    return cleanPath(slash == 0 ? path.substr(0, 1) : path.substr(0, slash));
}

}  // namespace cuvara
