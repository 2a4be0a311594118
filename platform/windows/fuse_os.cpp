// The blending tool's OS facts on Windows: UTF-16 arguments and wide file names (every name the tool handles
// is UTF-8 inside), a read-only file mapping with the sequential-scan hint, flushing through the file handle,
// and renaming over an existing file. There is no kernel copy between a mapping and a C stream here, so
// unchanged tensors are written from the mapping through the stream's buffer.
#include "fuse_os.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>

#include "windows/wide.h"

namespace cuvara::os {
namespace {

using platform::win::utf8;
using platform::win::wide;

HANDLE handle_of(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

std::vector<std::string> utf8_arguments(int argc, char ** argv) {
    int n = 0;
    wchar_t ** args = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!args) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::vector<std::string> out;
    for (int i = 1; i < n; ++i) out.push_back(utf8(args[i]));
    LocalFree(args);
    return out;
}

void binary_standard_streams() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

int hardware_threads() { return int(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS)); }

std::FILE * open_file(const std::string & path, const char * mode) {
    return _wfopen(wide(path).c_str(), wide(mode).c_str());
}

bool regular_file_size(const std::string & path, uint64_t & size) {
    // opened for its attributes only, locking nobody out; folders open too (and are refused below)
    HANDLE h = CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info = {};
    LARGE_INTEGER bytes = {};
    const bool regular = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
                         !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && GetFileSizeEx(h, &bytes);
    CloseHandle(h);
    if (regular) size = uint64_t(bytes.QuadPart);
    return regular;
}

bool remove_file(const std::string & path) { return DeleteFileW(wide(path).c_str()) != 0; }

bool replace_file(const std::string & from, const std::string & to) {
    return MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool flush_to_disk(std::FILE * f) {
    if (std::fflush(f) != 0) return false;
    const intptr_t h = _get_osfhandle(_fileno(f));
    return h != -1 && FlushFileBuffers(handle_of(h)) != 0;
}

MappedFile::~MappedFile() {
    if (view_) UnmapViewOfFile(view_);
    if (mapping_) CloseHandle(handle_of(mapping_));
    if (file_ != -1) CloseHandle(handle_of(file_));
}

MappedFile::Opened MappedFile::open(const std::string & path) {
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Opened::cannot_open;
    file_ = reinterpret_cast<intptr_t>(h);
    LARGE_INTEGER bytes = {};
    if (!GetFileSizeEx(h, &bytes) || bytes.QuadPart <= 0) return Opened::cannot_map;
    HANDLE m = CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!m) return Opened::cannot_map;
    mapping_ = reinterpret_cast<intptr_t>(m);
    const void * view = MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0);
    if (!view) return Opened::cannot_map;
    view_ = static_cast<const uint8_t *>(view);
    size_ = size_t(bytes.QuadPart);
    return Opened::ok;
}

void MappedFile::release(size_t from, size_t to) const {
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    const size_t page = si.dwPageSize;
    const size_t first = from / page * page;
    const size_t end = std::min(size_, (to + page - 1) / page * page);
    // unlocking pages that were never locked takes them out of the working set (the call reports
    // ERROR_NOT_LOCKED, which is expected); they stay in the file cache
    if (end > first) VirtualUnlock(const_cast<uint8_t *>(view_) + first, end - first);
}

// The sequential-scan hint already has the cache manager read ahead in large pieces.
void MappedFile::prefault(size_t, size_t) const {}

size_t MappedFile::copy_to(std::FILE *, uint64_t, size_t) const { return 0; }

}  // namespace cuvara::os
