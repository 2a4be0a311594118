// Windows system facts: the profile and program folders, the web view's data folder, the system's
// cryptographic random source, memory, cores, free disk space and the shared file lock. Functions looked up
// by name come from their system library in the system folder, never from the program's own folder. Nothing
// here is cached but those lookups.
#include "platform.h"

#include <windows.h>
#include <bcrypt.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cerrno>
#include <vector>

#include "windows/errors.h"
#include "windows/system_library.h"
#include "windows/wide.h"

namespace platform {

using win::errnoOf;
using win::systemFunction;
using win::utf8;
using win::wide;

const char * const programSuffix = ".exe";
const char * const userAgentSystem = "Windows";

namespace {

std::string envValue(const wchar_t * name) {
    wchar_t buf[32768];
    DWORD n = GetEnvironmentVariableW(name, buf, static_cast<DWORD>(sizeof buf / sizeof buf[0]));
    if (n == 0 || n >= sizeof buf / sizeof buf[0]) return "";
    return utf8(buf);
}

}  // namespace

FileLock::FileLock(const std::string & path) {
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error_ = errnoOf(GetLastError());
        return;
    }
    OVERLAPPED whole{};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
        error_ = errnoOf(GetLastError());
        CloseHandle(h);
        return;
    }
    handle_ = reinterpret_cast<intptr_t>(h);
}

FileLock::~FileLock() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));  // closing the handle lets go of the lock
}

std::string homeFolder() {
    PWSTR path = nullptr;
    std::string home;
    if (SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path) == S_OK) home = utf8(path);
    CoTaskMemFree(path);
    return home.empty() ? envValue(L"USERPROFILE") : home;
}

std::string executableFolder() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return ".";
        if (n < buf.size()) break;
        buf.resize(buf.size() * 2);
    }
    std::string exe = utf8(buf.data());
    size_t slash = exe.find_last_of("\\/");
    return slash == std::string::npos ? "." : exe.substr(0, slash);
}

std::string webViewDataFolder() {
    // an unset LOCALAPPDATA leaves the folder relative to the current one, as the web view would take it
    std::string base = envValue(L"LOCALAPPDATA");
    return (base.empty() ? std::string() : base + "\\") + "Cuvara\\WebView2";
}

int64_t diskFree(const std::string & path) {
    // a path that names nothing is unknown, not the free space of its volume
    std::wstring name = wide(path);
    if (GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES) return -1;
    ULARGE_INTEGER available;
    if (!GetDiskFreeSpaceExW(name.c_str(), &available, nullptr, nullptr)) return -1;
    return static_cast<int64_t>(available.QuadPart);
}

bool randomBytes(void * out, size_t n) {
    auto * p = static_cast<unsigned char *>(out);
    while (n > 0) {
        ULONG chunk = n > 0x40000000 ? 0x40000000 : static_cast<ULONG>(n);
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
        p += chunk;
        n -= chunk;
    }
    return true;
}

Memory memory() {
    using Fn = BOOL(WINAPI *)(LPMEMORYSTATUSEX);
    static const auto status = systemFunction<Fn>(L"kernel32.dll", "GlobalMemoryStatusEx");
    Memory m;
    MEMORYSTATUSEX s{};
    s.dwLength = sizeof s;
    if (status && status(&s)) {
        m.total = static_cast<int64_t>(s.ullTotalPhys);
        m.available = static_cast<int64_t>(s.ullAvailPhys);
    }
    return m;
}

int physicalCores() {
    using Fn = BOOL(WINAPI *)(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION, PDWORD);
    static const auto info = systemFunction<Fn>(L"kernel32.dll", "GetLogicalProcessorInformation");
    DWORD bytes = 0;
    if (info) info(nullptr, &bytes);
    if (bytes == 0) return logicalCores();
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> entries(bytes / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION) + 1);
    if (!info(entries.data(), &bytes)) return logicalCores();
    int cores = 0;
    for (size_t i = 0; i < bytes / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION); ++i)
        if (entries[i].Relationship == RelationProcessorCore) ++cores;
    return cores > 0 ? cores : logicalCores();
}

int logicalCores() {
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        int n = 0;
        for (DWORD_PTR m = process; m; m &= m - 1) ++n;
        return n;
    }
    DWORD active = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return active > 0 ? static_cast<int>(active) : 1;
}

}  // namespace platform
