// Fixed text patterns of the host, compiled once with PCRE2 in UTF mode with Unicode properties (so \p{L},
// \d and \s mean what they mean in Unicode text). A pattern that does not compile is a programming error:
// the host stops at start rather than serve without it.
#pragma once

#include <string>
#include <vector>

namespace cuvara {

class Pattern {
public:
    // `multiline` makes ^ and $ match at line breaks, as "(?m)" does.
    explicit Pattern(const char * pattern, bool multiline = false);
    ~Pattern();
    Pattern(const Pattern &) = delete;
    Pattern & operator=(const Pattern &) = delete;

    // The first match in `subject`: the whole match and its groups (an unset group is ""), or an empty list.
    // Bytes of the subject that are not UTF-8 never match; the rest of it can.
    std::vector<std::string> match(const std::string & subject) const;
    // Every match, left to right, each as match() gives it; the search goes on after the end of the last one.
    std::vector<std::vector<std::string>> matchAll(const std::string & subject) const;
    // Every match replaced by `with` (taken literally). The subject must be valid UTF-8.
    std::string replaceAll(const std::string & subject, const std::string & with) const;

private:
    void * code_ = nullptr;  // pcre2_code_8
};

// Invalid UTF-8 bytes each replaced by `with`; valid text comes back unchanged.
std::string repairUtf8(const std::string & text, const std::string & with);

}  // namespace cuvara
