// The operating-system layer of the desktop host: processes, system facts, the shell, dialogs and the
// window. Every caller goes through this interface; nothing outside platform/ tests which OS it runs on.
// It keeps no host state and knows nothing of JSON, jobs or the method table.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// An open file, pipe or process as the system names it: a descriptor on Linux, a HANDLE on Windows.
using Handle = intptr_t;
constexpr Handle noHandle = -1;

// ---- files and folders ----

// Appended to every program name looked up in the engine folder ("" here, ".exe" on Windows).
extern const char * const programSuffix;

std::string homeFolder();        // $HOME, else the password database entry, else ""
std::string executableFolder();  // the folder holding the running program
std::string webViewDataFolder(); // where the web view keeps its cookies and storage
int64_t diskFree(const std::string & path);  // bytes available to this user; -1 when unknown

// Every call below takes UTF-8 paths (UTF-16 names towards Windows) and reports failures as errno-style
// numbers (0 on success).

// An open file, closed by the destructor. Windows opens it sharing reading, writing and deleting with
// others, so a file being read can still be renamed or removed, as on Linux.
class File {
public:
    enum Mode {
        reading,   // an existing file
        writing,   // created or truncated
        appending, // created when missing, every write at its end
        updating   // created when missing, kept as it is, for reading and writing
    };
    File() = default;
    // `permissions`: the bits of a created file before the umask on Linux; Windows ignores them.
    File(const std::string & path, Mode mode, int permissions = 0644);
    ~File();
    File(File && other) noexcept;
    File & operator=(File && other) noexcept;
    File(const File &) = delete;
    File & operator=(const File &) = delete;

    bool isOpen() const { return handle_ != noHandle; }
    int error() const { return error_; }  // why the file could not be opened
    Handle handle() const { return handle_; }
    // Up to n bytes from the current position: the count (0 at the end), or minus the error number.
    int64_t read(void * buf, size_t n);
    // All n bytes, retrying short writes. 0, else the error number.
    int writeAll(const void * buf, size_t n);
    int64_t size() const;  // bytes, or minus the error number
    int close();           // 0, else the error number; the file is closed either way

private:
    Handle handle_ = noHandle;
    int error_ = 0;
};

// Waits until what was written to an open file, or a folder's entries (a rename into it), are on the disk.
int syncFile(const File & file);
int syncFolder(const std::string & path);

// What a path names. `error` is the reason it could not be examined (ENOENT when nothing is there).
struct PathFacts {
    bool exists = false;
    bool folder = false;
    bool link = false;        // a symbolic link (only when asked not to follow links)
    int64_t size = 0;         // bytes
    int64_t mtimeNanos = 0;   // last modification, nanoseconds since 1970
    int error = 0;
};
PathFacts pathFacts(const std::string & path);  // follows symbolic links
PathFacts linkFacts(const std::string & path);  // the entry itself: a dangling link exists
// The names in a folder (not "." and ".."), in no particular order. 0, else the error number.
int listFolder(const std::string & path, std::vector<std::string> & names);
int makeFolder(const std::string & path);  // one folder; EEXIST when the name is taken
int renamePath(const std::string & from, const std::string & to);  // replaces an existing file `to`
// Refuses (EEXIST) when `to` exists. Linux falls back to a plain rename where the file system cannot
// promise that.
int renameNoReplace(const std::string & from, const std::string & to);
int removeFile(const std::string & path);
// The absolute path with every link resolved; "" when the path cannot be resolved.
std::string canonicalPath(const std::string & path);
int currentFolder(std::string & path);   // the working folder; 0, else the error number
bool canRun(const std::string & program);  // an executable file (Windows: an existing file)
std::string errorText(int error);           // the system's sentence for an error number

// Paths compare ignoring letter case on Windows and exactly on Linux. pathKey gives equal keys exactly for
// paths samePath calls equal.
bool samePath(const std::string & a, const std::string & b);
std::string pathKey(const std::string & path);
// Whether a path starts at a root: "/", and on Windows also either separator or a drive letter with one
// ("C:\x", "\\server\share"); never a path relative to the working folder.
bool isAbsolute(const std::string & path);
// A path as the page shows it ("/" between names), and a path from the page as the system takes it.
std::string pagePath(const std::string & path);
std::string systemPath(const std::string & path);

// An exclusive lock on a file, shared with other processes that lock the same file: the constructor waits
// until no other holder is left; the destructor lets go. The file is created when missing and never removed.
class FileLock {
public:
    explicit FileLock(const std::string & path);
    ~FileLock();
    FileLock(const FileLock &) = delete;
    FileLock & operator=(const FileLock &) = delete;
    // 0 while the lock is held, else the system's error number (the file could not be opened or locked).
    int error() const { return error_; }

private:
    intptr_t handle_ = -1;
    int error_ = 0;
};

// ---- system facts ----

bool randomBytes(void * out, size_t n);  // from the kernel's cryptographic source
struct Memory { int64_t total = 0, available = 0; };  // bytes; 0 when unknown
Memory memory();
int physicalCores();  // distinct (package, core) pairs; the logical count when the topology is hidden
int logicalCores();   // processors this process may run on

// ---- child processes ----

// Every child: its own process group (its pid is the group id), standard input from /dev/null, the
// host's signal dispositions reset, and killed by the kernel when the host process dies for any reason.
struct SpawnSpec {
    std::string program;             // path of the program, run as given (no PATH search, no shell)
    std::vector<std::string> args;   // arguments after the program name
    std::string dir;                 // working folder; "" keeps the host's
    std::vector<std::string> env;    // extra "NAME=value" entries over the host's environment
    int outFd = -1;                  // becomes standard output; -1 gives /dev/null
    int errFd = -1;                  // becomes standard error; -1 gives /dev/null; may equal outFd
};
struct Spawned {
    int pid = -1;
    int pidfd = -1;       // readable once the child has exited; owned by the caller
    std::string error;    // why the program could not be started ("" on success)
};
// Forks on the one long-lived spawner thread (the kernel's parent-death signal follows the thread that
// forked, so a short-lived thread would take its children with it).
Spawned spawn(const SpawnSpec & spec);
void killGroup(int pid);   // SIGKILL to the child's whole process group
// Starts a program that nobody waits for (the shell opener); its exit is reaped in the background.
void spawnDetached(const SpawnSpec & spec);

// ---- shell, dialogs and the window ----

void openExternal(const std::string & target);  // xdg-open; the result is not examined
// A modal information box with one OK button; on standard error when there is no display.
void messageBox(const std::string & title, const std::string & text);

struct WindowOptions {
    std::string title;
    std::string url;
    int width = 0, height = 0, minWidth = 0, minHeight = 0;
    std::string dataFolder;  // the web view's storage
};
// Connects to the display; false when there is none (the host then runs headless).
bool openDisplay();
enum class WindowEnd { closed, unavailable };
// Shows the web view window and runs the UI loop on the calling thread until the window closes or
// quitWindow() is called. `unavailable` when the web view cannot be created (nothing was shown).
WindowEnd runWindow(const WindowOptions & opt);
// Ends runWindow (or a message box's loop) from any thread, e.g. on SIGTERM.
void quitWindow();

// A native open-file dialog, shown on the UI thread while the calling thread waits. Returns the chosen
// file's path, or "" when the user cancels, the window closes, or there is no display.
struct FilePick {
    std::string title;
    std::string folder;  // where the dialog starts
    std::vector<std::pair<std::string, std::string>> filters;  // (label, glob pattern); the first is selected
};
std::string pickFile(const FilePick & pick);
// Whether pickFile can show a dialog at all (false without a display, as in headless serving).
bool canPickFiles();

}  // namespace platform
