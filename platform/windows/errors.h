// The system's error codes as the errno-style numbers the platform interface reports.
#pragma once

#include <windows.h>

#include <cerrno>

namespace platform::win {

// Several system codes fold into one errno value, so the original cannot be recovered from the
// result. A code not listed, even ERROR_SUCCESS, gives EIO, so the result is never 0.
inline int errnoOf(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH: return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        // A conflict with another open handle or a locked range also counts as denied access.
        case ERROR_LOCK_VIOLATION: return EACCES;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS: return EEXIST;
        case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
        case ERROR_NOT_SAME_DEVICE: return EXDEV;
        case ERROR_DIRECTORY: return ENOTDIR;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        case ERROR_INVALID_HANDLE: return EBADF;
        default: return EIO;
    }
}

}  // namespace platform::win
