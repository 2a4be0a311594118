// Windows files and folders: UTF-16 names wherever a path meets the system, handles that share reading,
// writing and deleting (so an open file can still be renamed or removed), MoveFileExW for renames, and
// paths compared ignoring letter case. Either separator is accepted; the page sees "/".
#include "platform.h"

#include <windows.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "windows/errors.h"
#include "windows/wide.h"

namespace platform {

using win::errnoOf;
using win::utf8;
using win::wide;

namespace {

constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE native(Handle h) { return reinterpret_cast<HANDLE>(h); }

// Call it straight after the failing call: a later system call may overwrite the thread's last
// error, which is why callers take the code before they close a handle.
int lastError() { return errnoOf(GetLastError()); }

// 100-nanosecond ticks since 1601 as nanoseconds since 1970.
int64_t unixNanos(const FILETIME & t) {
    int64_t ticks = (static_cast<int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    // The constant is 1970-01-01 in ticks since 1601. For example, 116444736010000000 ticks leave
    // 10000000, and times 100 that is 1000000000 ns, one second after 1970. Earlier times come out
    // negative.
    return (ticks - 116444736000000000LL) * 100;
}

PathFacts factsOf(DWORD attributes, DWORD sizeHigh, DWORD sizeLow, const FILETIME & written) {
    PathFacts f;
    f.exists = true;
    f.folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // The halves are joined unsigned, so a low half above 2 GiB does not turn negative: high 1 and
    // low 5 give 4294967301. Folders report 0 whatever the system says.
    f.size = f.folder ? 0 : static_cast<int64_t>((static_cast<uint64_t>(sizeHigh) << 32) | sizeLow);
    f.mtimeNanos = unixNanos(written);
    return f;
}

// A handle on what the path names (links followed), for reading its facts; folders included.
HANDLE openForFacts(const std::string & path) {
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder. The caller owns the
    // handle and must close it.
    return CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES, shareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// A pipe or a character device opened by its name (a named pipe, a FIFO as Wine opens it): it has no file
// information, yet reads from it like a file that has no size.
bool isStream(HANDLE h) {
    DWORD type = GetFileType(h);
    return type == FILE_TYPE_PIPE || type == FILE_TYPE_CHAR;
}

std::wstring upper(std::wstring w) {
    // LCMapStringEx rejects a length of 0, so an empty string is passed through. The invariant
    // locale keeps the result independent of the user's language settings, and uppercasing in
    // place keeps the length.
    if (!w.empty())
        LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, w.data(), static_cast<int>(w.size()), w.data(),
                      static_cast<int>(w.size()), nullptr, nullptr, 0);
    return w;
}

}  // namespace

// On failure error_ holds the errno value and handle_ is not assigned. The modes differ in what
// happens to the file: writing empties or creates it, appending and updating keep its contents or
// create it, creating fails with EEXIST if it is there, and reading needs it to exist.
File::File(const std::string & path, Mode mode, int) {
    DWORD access = GENERIC_READ, disposition = OPEN_EXISTING;
    switch (mode) {
    case reading: break;
    case writing: access = GENERIC_WRITE; disposition = CREATE_ALWAYS; break;
    case appending: access = GENERIC_WRITE; disposition = OPEN_ALWAYS; break;
    case updating: access = GENERIC_READ | GENERIC_WRITE; disposition = OPEN_ALWAYS; break;
    case creating: access = GENERIC_WRITE; disposition = CREATE_NEW; break;
    }
    HANDLE h = CreateFileW(wide(path).c_str(), access, shareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error_ = lastError();
        return;
    }
    // the host is the file's only writer, so starting at the end is as good as appending every write
    LARGE_INTEGER zero{};
    if (mode == appending && !SetFilePointerEx(h, zero, nullptr, FILE_END)) {
        // The error is taken before CloseHandle, which could replace it.
        error_ = lastError();
        CloseHandle(h);
        return;
    }
    handle_ = reinterpret_cast<Handle>(h);
}

File::~File() { close(); }

// The source gives up its handle, so its destructor closes nothing and the handle has a single
// owner.
File::File(File && other) noexcept : handle_(other.handle_), error_(other.error_) { other.handle_ = noHandle; }

File & File::operator=(File && other) noexcept {
    // Without this test a self-assignment would close the handle and then lose it.
    if (this != &other) {
        close();
        handle_ = other.handle_;
        error_ = other.error_;
        other.handle_ = noHandle;
    }
    return *this;
}

// Returns the bytes read, 0 at the end, or a negative errno value. One call asks for at most 1 GiB
// because ReadFile counts in a DWORD, so a larger request comes back short and the caller has to
// loop.
int64_t File::read(void * buf, size_t n) {
    DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n), got = 0;
    if (ReadFile(native(handle_), buf, want, &got, nullptr)) return got;
    DWORD e = GetLastError();
    // A pipe whose writing end has closed reports ERROR_BROKEN_PIPE, which is the end of the data
    // here and not a failure.
    return e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE ? 0 : -errnoOf(e);
}

// Writes in pieces of at most 1 GiB and moves on by what each call accepted, so 2.5 GiB takes at
// least three calls. After an error, earlier pieces may already be in the file.
int File::writeAll(const void * buf, size_t n) {
    const char * p = static_cast<const char *>(buf);
    while (n > 0) {
        DWORD piece = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n), put = 0;
        if (!WriteFile(native(handle_), p, piece, &put, nullptr)) return lastError();
        p += put;
        n -= put;
    }
    return 0;
}

// A negative result is an errno value; a stream answers 0, the same as an empty file.
int64_t File::size() const {
    LARGE_INTEGER s;
    if (GetFileSizeEx(native(handle_), &s)) return s.QuadPart;
    if (isStream(native(handle_))) return 0;
    return -lastError();
}

// Can be called repeatedly: handle_ is reset even when CloseHandle fails, so the later call from
// the destructor does nothing.
int File::close() {
    if (handle_ == noHandle) return 0;
    BOOL ok = CloseHandle(native(handle_));
    handle_ = noHandle;
    return ok ? 0 : lastError();
}

int syncFile(const File & file) {
    HANDLE h = native(file.handle());
    if (FlushFileBuffers(h)) return 0;
    if (GetLastError() != ERROR_ACCESS_DENIED) return lastError();
    // a handle opened for reading may not flush; a second handle on the same file with write access may
    HANDLE w = ReOpenFile(h, GENERIC_WRITE, shareAll, 0);
    if (w == INVALID_HANDLE_VALUE) return lastError();
    int err = FlushFileBuffers(w) ? 0 : lastError();
    CloseHandle(w);
    return err;
}

int syncFolder(const std::string &) {
    // NTFS writes a rename to its journal itself; a folder cannot be opened for flushing here
    return 0;
}

PathFacts pathFacts(const std::string & path) {
    HANDLE h = openForFacts(path);
    if (h == INVALID_HANDLE_VALUE) {
        PathFacts f;
        f.error = lastError();
        return f;
    }
    BY_HANDLE_FILE_INFORMATION info;
    PathFacts f;
    if (GetFileInformationByHandle(h, &info))
        f = factsOf(info.dwFileAttributes, info.nFileSizeHigh, info.nFileSizeLow, info.ftLastWriteTime);
    else if (isStream(h)) f.exists = true;  // an entry that is there, with no size of its own
    else f.error = lastError();
    CloseHandle(h);
    return f;
}

// Describes the entry itself, unlike pathFacts, which opens the path and so follows links. Any
// reparse point is marked as a link.
PathFacts linkFacts(const std::string & path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &data)) {
        PathFacts f;
        f.error = lastError();
        return f;
    }
    PathFacts f = factsOf(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime);
    f.link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    return f;
}

// Appends to names without clearing it, and names found before an error stay in it. An empty path
// gives the pattern "*", which lists the current folder.
int listFolder(const std::string & path, std::vector<std::string> & names) {
    std::wstring pattern = wide(path);
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW entry;
    HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) return lastError();
    do {
        std::string n = utf8(entry.cFileName);
        if (n != "." && n != "..") names.push_back(n);
    } while (FindNextFileW(h, &entry));
    // FindNextFileW returns false both at the end and on failure, and only the error code tells
    // them apart. It has to be read before FindClose.
    DWORD e = GetLastError();
    FindClose(h);
    return e == ERROR_NO_MORE_FILES ? 0 : errnoOf(e);
}

int makeFolder(const std::string & path) { return CreateDirectoryW(wide(path).c_str(), nullptr) ? 0 : lastError(); }

// Without MOVEFILE_COPY_ALLOWED a file cannot move to another volume by copying; that attempt
// fails and arrives as EXDEV. Write-through makes the call wait until the move is on disk.
int renamePath(const std::string & from, const std::string & to) {
    return MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? 0
               : lastError();
}

// With no replace flag an existing target makes the move fail, so the check and the rename are one
// step.
int renameNoReplace(const std::string & from, const std::string & to) {
    return MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_WRITE_THROUGH) ? 0 : lastError();
}

int removeFile(const std::string & path) { return DeleteFileW(wide(path).c_str()) ? 0 : lastError(); }

// Needs an existing path, since the name is read back from an open handle; any failure gives an
// empty string.
std::string canonicalPath(const std::string & path) {
    HANDLE h = openForFacts(path);
    if (h == INVALID_HANDLE_VALUE) return "";
    std::wstring buf(MAX_PATH, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), VOLUME_NAME_DOS);
    // When the buffer is too small the result is the size needed, otherwise the length without the
    // terminator. That is why n >= buf.size() means "try again" here and "give up" after the
    // second call.
    if (n >= buf.size()) {
        buf.assign(n + 1, L'\0');
        n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), VOLUME_NAME_DOS);
    }
    CloseHandle(h);
    if (n == 0 || n >= buf.size()) return "";
    buf.resize(n);
    // The longer prefix is tested first because the shorter one matches it too.
    // \\?\UNC\server\share becomes \\server\share, and \\?\C:\data becomes C:\data.
    if (buf.rfind(L"\\\\?\\UNC\\", 0) == 0) buf = L"\\\\" + buf.substr(8);
    else if (buf.rfind(L"\\\\?\\", 0) == 0) buf = buf.substr(4);
    return utf8(buf.c_str());
}

int currentFolder(std::string & path) {
    // Asked with no buffer, the call returns the size including the terminator; the second call
    // returns the length without it, so a fitting result is smaller than buf.size().
    DWORD n = GetCurrentDirectoryW(0, nullptr);
    if (n == 0) return lastError();
    std::wstring buf(n, L'\0');
    n = GetCurrentDirectoryW(n, buf.data());
    if (n == 0) return lastError();
    if (n >= buf.size()) return ERANGE;  // changed meanwhile
    buf.resize(n);
    path = utf8(buf.c_str());
    return 0;
}

bool canRun(const std::string & program) {
    DWORD a = GetFileAttributesW(wide(program).c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// Tries the short name of the whole path, then that of its folder with the last part kept as it
// is. If neither can be had the path returns unchanged, so the result may still hold non-ASCII
// characters.
std::string narrowArgumentPath(const std::string & path) {
    bool ascii = true;
    for (char c : path) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) return path;
    auto shortForm = [](const std::string & existing) -> std::optional<std::string> {
        std::wstring name = wide(existing);
        DWORD n = GetShortPathNameW(name.c_str(), nullptr, 0);
        if (n == 0) return std::nullopt;
        std::wstring shortName(n, L'\0');
        n = GetShortPathNameW(name.c_str(), shortName.data(), n);
        if (n == 0 || n >= shortName.size()) return std::nullopt;
        shortName.resize(n);
        return utf8(shortName.c_str());
    };
    if (auto whole = shortForm(path)) return *whole;
    // a file the program is to make: only its folder exists yet
    size_t cut = path.find_last_of("/\\");
    if (cut == std::string::npos || cut == 0) return path;
    auto folder = shortForm(path.substr(0, cut));
    // The tail starts at the separator: for a path whose folder shortens to C:\DATEN~1, a tail of
    // \out.bin gives C:\DATEN~1\out.bin.
    return folder ? *folder + path.substr(cut) : path;
}

std::string errorText(int error) { return strerror(error); }

bool samePath(const std::string & a, const std::string & b) { return pathKey(a) == pathKey(b); }

// C:/Data/a.txt and c:\data\A.TXT both give C:\DATA\A.TXT. The key is built from the text alone,
// so "..", links and relative paths are not resolved.
std::string pathKey(const std::string & path) {
    std::wstring w = wide(path);
    for (wchar_t & c : w)
        if (c == L'/') c = L'\\';
    return utf8(upper(std::move(w)).c_str());
}

const char pathSeparator = '\\';
bool isSeparator(char c) { return c == '/' || c == '\\'; }

// C:\x, \x and \\server\share count as absolute; C:x does not, because it depends on that drive's
// current folder.
bool isAbsolute(const std::string & path) {
    auto separator = [&](size_t i) { return i < path.size() && (path[i] == '/' || path[i] == '\\'); };
    bool drive = path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                 path[1] == ':' && separator(2);
    return drive || separator(0);
}

std::string pagePath(const std::string & path) {
    std::string p = path;
    for (char & c : p)
        if (c == '\\') c = '/';
    return p;
}

std::string systemPath(const std::string & path) {
    std::string p = path;
    for (char & c : p)
        if (c == '/') c = '\\';
    return p;
}

}  // namespace platform
