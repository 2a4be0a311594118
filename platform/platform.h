// The operating-system layer of the desktop host: processes, system facts, the shell, dialogs and the
// window. Every caller goes through this interface; nothing outside platform/ tests which OS it runs on.
// It keeps no host state and knows nothing of JSON, jobs or the method table.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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
// The system's name as the program shows it to servers, in its user agent ("Linux", "Windows").
extern const char * const userAgentSystem;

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
        updating,  // created when missing, kept as it is, for reading and writing
        creating   // created only when the name is free (EEXIST when it is taken, a link included), for writing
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
// The path of a file as a program that reads its arguments in the system's narrow code page can open it
// (llama-bench, llama-perplexity): the path itself on Linux; on Windows its short form when the path is not plain
// ASCII (for a file still to be made, its folder's short form and its own name), or the path itself when the
// volume keeps no short names.
std::string narrowArgumentPath(const std::string & path);
std::string errorText(int error);           // the system's sentence for an error number

// Paths compare ignoring letter case on Windows and exactly on Linux. pathKey gives equal keys exactly for
// paths samePath calls equal.
bool samePath(const std::string & a, const std::string & b);
std::string pathKey(const std::string & path);
// The separator the system puts between the names of a path ('/'; '\\' on Windows), and whether a character
// separates names in a path the system is given ("/", and on Windows "\\" too; elsewhere "\\" is a name's).
extern const char pathSeparator;
bool isSeparator(char c);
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

// Every child: standard input from the null device, no window, killed by the system when the host process
// dies for any reason, and a group of its own that holds the processes it starts in turn (on Linux a process
// group whose id is the child's pid, with the host's signal dispositions reset; on Windows a job nested in
// the host's job).
struct SpawnSpec {
    std::string program;             // path of the program, run as given (no PATH search, no shell)
    std::vector<std::string> args;   // arguments after the program name
    std::string dir;                 // working folder; "" keeps the host's
    std::vector<std::string> env;    // extra "NAME=value" entries over the host's environment
    Handle out = noHandle;           // becomes standard output; noHandle gives the null device
    Handle err = noHandle;           // becomes standard error; noHandle gives the null device; may equal out
};
// A started child. The handles are owned by the caller, who gives them back with releaseChild.
struct Spawned {
    int pid = -1;
    Handle process = noHandle;  // signalled once the child has exited (a pidfd on Linux, the process on Windows)
    Handle group = noHandle;    // the job holding the child and its descendants (Windows); noHandle on Linux
    std::string error;          // "cannot start PROGRAM: reason" ("" on success)
};
// On Linux forks on the one long-lived spawner thread (the kernel's parent-death signal follows the thread
// that forked, so a short-lived thread would take its children with it).
Spawned spawn(const SpawnSpec & spec);
// Blocks until the child has exited, without reaping it: until reapChild its pid stays reserved, so that
// killGroup can never hit a reused one.
void waitExit(const Spawned & child);
// How a reaped child ended: its exit code, or the signal that ended it (code -1; on Windows, which has no
// signals, a child ended by killGroup shows the number of SIGKILL); `killed` when killGroup
// ended it (SIGKILL on Linux).
struct Ended {
    int code = -1;
    int signal = 0;
    bool killed = false;
};
Ended reapChild(const Spawned & child);
std::string signalName(int signal);     // the system's name for Ended::signal ("Killed")
void killGroup(const Spawned & child);  // kills the child with the processes it started; harmless once exited
void releaseChild(Spawned & child);     // closes the handles (after reapChild, or for a child nobody waits for)
// Starts a program that nobody waits for (the shell opener); its exit is reaped in the background.
void spawnDetached(const SpawnSpec & spec);

// A pipe from a child to the host; neither end is inherited by any child except through SpawnSpec.
struct Pipe {
    Handle read = noHandle, write = noHandle;
};
// "" on success, else the system's reason.
std::string makePipe(Pipe & pipe);
// Reads what is there, waiting for at least one byte: the count, 0 at the end (every writer has closed), -1
// on an error.
long readPipe(Handle h, char * buf, size_t size);
// Reads two pipes (either may be noHandle) together until both end, handing every piece to the pipe's sink
// as it arrives. The two sinks may be called from different threads, never the same sink from two at once.
using PipeSink = std::function<void(const char * data, size_t size)>;
void drainPipes(Handle out, Handle err, const PipeSink & onOut, const PipeSink & onErr);
// Creates (or empties) a file that children write their output to, e.g. the engine log; noHandle with the
// system's reason in `error` when it cannot.
Handle openChildOutput(const std::string & path, std::string & error);
void closeChildHandle(Handle h);  // a pipe end or a file from openChildOutput; noHandle is ignored

// ---- the host process ----

// The system's name as the status gives it: "linux" or "windows".
extern const char * const systemName;
// Called first thing in main, before any thread starts: quit requests (SIGINT and SIGTERM; on Windows Ctrl+C,
// the console closing and the session ending) are taken by waitForQuit only, and a peer that has gone shows up
// as a write error, never as the host's death.
void prepareProcess();
// Blocks until a quit request arrives. One thread waits at a time.
void waitForQuit();

// ---- shell, dialogs and the window ----

// The browser fallback when the web view cannot be created: shows `url` in a browser window of its own
// where the system has one ("msedge --app=" on Windows), else in the default browser. The result is not
// examined. `browserFallbackNotice` is the text of the box that then keeps the host running.
void openInBrowser(const std::string & url);
extern const char * const browserFallbackNotice;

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

// ---- sockets and waking ----

// TCP over IPv4 for the host's own checks and probes, and the event stream's wait. Error numbers are errno
// values on both systems (Windows' socket errors are mapped onto them), so callers compare with EADDRINUSE
// and show socketErrorText alike everywhere. The system's socket library is started on first use.

using Socket = intptr_t;  // a descriptor on Linux, a SOCKET on Windows
constexpr Socket noSocket = -1;

std::string socketErrorText(int error);  // "Address already in use", as Linux words it
void closeSocket(Socket s);

// Binds an IPv4 address and port once and lets go: 0 when it could, else the error number (EADDRINUSE when
// something holds the port). A closed server's leftover connections do not count (SO_REUSEADDR); on
// Windows the bind is exclusive, so a port that another program holds is refused there as well.
int bindError(const std::string & ipv4, int port);
int freeLoopbackPort();  // a TCP port on 127.0.0.1 that was free a moment ago; 0 on failure
bool isIpv4(const std::string & text);  // a dotted IPv4 address such as "127.0.0.1"

// The listening socket of the host's HTTP server: its options before bind (replies go out without Nagle's
// delay) and, once bound, the system's full backlog.
void prepareListener(Socket s);
void listenFully(Socket s);

// A TCP connection to host:port (IPv4, the name looked up) made before the deadline; noSocket when not.
// Sends and receives wait at most until the deadline; false on an error, the peer's end or the deadline.
using Deadline = std::chrono::steady_clock::time_point;
Socket connectBefore(const std::string & host, int port, Deadline deadline);
bool sendAll(Socket s, const void * data, size_t size, Deadline deadline);
bool receiveAll(Socket s, void * out, size_t size, Deadline deadline);

// A wake-up that any thread gives and one waiter takes, together with watching a connection: wakes given
// before the wait count, several count as one, and clear() takes them all.
class Waker {
public:
    Waker();
    ~Waker();
    Waker(const Waker &) = delete;
    Waker & operator=(const Waker &) = delete;
    int error() const { return error_; }  // 0 when it works, else why it could not be made
    void wake();
    void clear();
    Handle handle() const { return handle_; }

private:
    Handle handle_ = noHandle;
    int error_ = 0;
};
enum class WaitEnd { woken, peerGone, timedOut };
// Waits up to `ms` for the waker or for the peer of `peer` to close or drop its end (noSocket: the waker
// only). Something other than the waker may end it early with `timedOut`: callers wait in a loop.
WaitEnd waitForWake(const Waker & waker, Socket peer, int ms);

// Lets another thread end the waits of a blocking client (an HTTP client in a request) on its connection,
// after the client has shut the connection down itself. On Linux that shutdown wakes a wait under way and
// there is nothing more to do. On Windows it does not: the waits are cancelled, and again until the client
// has returned, since a cancel that lands just before a wait begins would be missed. The connection is held
// through a duplicate of its own, so a cancel never reaches a socket that reused a closed one's number.
class WaitBreaker {
public:
    WaitBreaker();
    ~WaitBreaker();  // releases
    WaitBreaker(const WaitBreaker &) = delete;
    WaitBreaker & operator=(const WaitBreaker &) = delete;
    void watch(Socket s);  // the connection the client has just opened, on the client's thread
    void breakOff();       // from any thread
    void release();        // the client has returned: no more cancels

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The socket of an accepted connection of this process, found by its two endpoints (numeric address and
// port); noSocket when there is none. HTTP handlers are not handed their socket; this finds it.
Socket acceptedSocket(const std::string & localAddress, int localPort, const std::string & peerAddress,
                      int peerPort);

}  // namespace platform
