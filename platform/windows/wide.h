// UTF-8 inside, UTF-16 wherever a name or a text meets Windows: the two conversions every Windows file of the
// program uses.
#pragma once

#include <windows.h>

#include <string>

namespace platform::win {

inline std::wstring wide(const std::string & text) {
    if (text.empty()) return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring out(size_t(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n);
    return out;
}

inline std::string utf8(const wchar_t * text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return std::string();
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.resize(size_t(n) - 1);  // the terminating zero
    return out;
}

}  // namespace platform::win
