// PCRE2 behind a small class: compile once, match, replace.
#include "pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>

namespace cuvara {

namespace {

pcre2_code * codeOf(void * p) { return static_cast<pcre2_code *>(p); }

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte there does not start one.
size_t utf8Length(const std::string & s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    size_t n;
    uint32_t cp;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
    else return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;  // overlong, too large
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;  // surrogates are not characters
    return n;
}

}  // namespace

Pattern::Pattern(const char * pattern, bool multiline) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    // Text from a child program may hold bytes that are not UTF-8: they never match, and the rest still can.
    uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | (multiline ? PCRE2_MULTILINE : 0);
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, options, &err, &offset,
                          nullptr);
    if (!code_) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(err, message, sizeof message);
        fprintf(stderr, "Cuvara: the pattern %s does not compile: %s\n", pattern, reinterpret_cast<char *>(message));
        std::abort();
    }
}

Pattern::~Pattern() { pcre2_code_free(codeOf(code_)); }

namespace {

// One match from `start`: its groups (as Pattern::match) and the offset after it; no groups when none.
std::vector<std::string> matchFrom(pcre2_code * code, const std::string & subject, size_t start, size_t & end) {
    std::vector<std::string> groups;
    pcre2_match_data * md = pcre2_match_data_create_from_pattern(code, nullptr);
    if (!md) return groups;
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0, md, nullptr);
    if (rc > 0) {
        uint32_t count = pcre2_get_ovector_count(md);
        PCRE2_SIZE * ov = pcre2_get_ovector_pointer(md);
        for (uint32_t i = 0; i < count; ++i) {
            if (ov[2 * i] == PCRE2_UNSET || i >= static_cast<uint32_t>(rc)) groups.emplace_back();
            else groups.push_back(subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
        }
        end = ov[1] > ov[0] ? ov[1] : ov[1] + 1;  // an empty match moves on by one byte
    }
    pcre2_match_data_free(md);
    return groups;
}

}  // namespace

std::vector<std::string> Pattern::match(const std::string & subject) const {
    size_t end = 0;
    return matchFrom(codeOf(code_), subject, 0, end);
}

std::vector<std::vector<std::string>> Pattern::matchAll(const std::string & subject) const {
    std::vector<std::vector<std::string>> all;
    size_t at = 0;
    while (at <= subject.size()) {
        size_t end = at;
        std::vector<std::string> groups = matchFrom(codeOf(code_), subject, at, end);
        if (groups.empty()) break;
        all.push_back(std::move(groups));
        at = end;
    }
    return all;
}

std::string Pattern::replaceAll(const std::string & subject, const std::string & with) const {
    std::string out(subject.size() * 3 + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        PCRE2_SIZE outLen = out.size();
        int rc = pcre2_substitute(codeOf(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                                  PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_LITERAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH,
                                  nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(with.data()), with.size(),
                                  reinterpret_cast<PCRE2_UCHAR *>(out.data()), &outLen);
        if (rc >= 0) {
            out.resize(outLen);
            return out;
        }
        if (rc != PCRE2_ERROR_NOMEMORY) return subject;
        out.assign(outLen + 1, '\0');  // outLen now holds the room needed
    }
    return subject;
}

std::string repairUtf8(const std::string & text, const std::string & with) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t n = utf8Length(text, i);
        if (n == 0) {
            out += with;
            ++i;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

}  // namespace cuvara
