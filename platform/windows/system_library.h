// Functions the program looks up by name at run time come from their system library in the system folder,
// never from the program's own folder or the current one.
#pragma once

#include <windows.h>

namespace platform::win {

// `name` from `library` as a function of type Fn; null when either is missing.
template <typename Fn>
Fn systemFunction(const wchar_t * library, const char * name) {
    HMODULE m = LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    FARPROC f = m ? GetProcAddress(m, name) : nullptr;
    return reinterpret_cast<Fn>(reinterpret_cast<void *>(f));
}

}  // namespace platform::win
