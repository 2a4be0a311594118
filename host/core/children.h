// Child programs: `command` describes one (argument list without a shell, working folder beside the
// program, the host's environment, standard input from the null device, bound to a cancellation context);
// start() runs it in a group of its own (see platform::spawn); `adopt` marks a long-lived child as one that
// must not outlive the host. Cancellation and time-outs kill the child with everything it started.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "context.h"
#include "platform.h"

namespace cuvara {

enum class Output {
    discard,   // the null device
    pipe,      // a pipe the caller reads (Child::outPipe / errPipe)
    file,      // the handle in Command::file (e.g. the engine log)
    toStdout,  // standard error only: wherever standard output goes
};

struct Command {
    Context ctx = Context::background();
    std::string program;
    std::vector<std::string> args;
    std::string dir;                // working folder: the program's own folder unless changed
    std::vector<std::string> env;   // extra "NAME=value" entries; empty keeps the host's environment
    Output out = Output::pipe;
    Output err = Output::pipe;
    platform::Handle file = platform::noHandle;  // for Output::file; the caller keeps ownership
};

// A child description ready to start; nothing runs yet.
Command command(Context ctx, std::string program, std::vector<std::string> args);

// How a child ended.
struct Exit {
    int code = -1;          // exit status; -1 when ended by a signal
    int signal = 0;
    CancelReason killedBy = CancelReason::none;  // set when the context killed it
    bool ok() const { return code == 0 && killedBy == CancelReason::none; }
    std::string describe() const;  // "exit status 2", "killed: timed out", "signal: killed", ...
};

class Child {
public:
    ~Child();
    Child(const Child &) = delete;
    Child & operator=(const Child &) = delete;

    int pid() const { return proc_.pid; }
    // The read ends of the output pipes: noHandle unless Output::pipe; closed with the Child.
    platform::Handle outPipe() const { return outPipe_; }
    platform::Handle errPipe() const { return errPipe_; }
    // Waits for the end (the context's cancellation or time-out kills the group and ends the wait).
    // One thread waits; kill() may be called from any thread at any time.
    Exit wait();
    void kill();  // kills the child with what it started, unless the child has already been reaped

    struct Started;
private:
    friend Started start(const Command & cmd);
    friend void adopt(const std::shared_ptr<Child> & child);
    Child() = default;
    Context ctx_ = Context::background();
    platform::Spawned proc_;
    platform::Handle outPipe_ = platform::noHandle, errPipe_ = platform::noHandle;
    int cancelHandle_ = 0;
    std::mutex mutex_;
    bool reaped_ = false;
    bool waited_ = false;
    Exit exit_;
};

struct Child::Started {
    std::shared_ptr<Child> child;  // null when it could not start
    std::string error;             // "cannot start PATH: reason"
};
Child::Started start(const Command & cmd);

// Puts a started child among those killed with the host: the system kills it if the host dies in any
// way, and the host kills its whole group when it ends normally.
void adopt(const std::shared_ptr<Child> & child);
void killAdopted();
bool isAdopted(int pid);  // still among the groups killAdopted would kill
// For tests: called on the waiting thread right after a child has been reaped, with its pid.
void onReaped(std::function<void(int pid)> observer);

// Reads a started child's standard output and error (both Output::pipe) together until both end, handing every
// piece to its sink as it arrives. Reading one pipe at a time would hang on a child blocked on the other.
using OutputSink = std::function<void(const char * data, size_t size)>;
void drainOutput(Child & child, const OutputSink & onOut, const OutputSink & onErr);

// Runs a command to its end, collecting standard output and error in full (Output::pipe for both).
struct Collected {
    std::string startError;  // "" when it started
    Exit exit;
    std::string out, err;
};
Collected collect(Command cmd);
// The same for a program that may never end after printing all it has to say (under Wine, an engine program
// that loaded the Vulkan driver can hang in its exit): once `complete` says its standard output is whole, the
// program has `grace` to end before it is ended. Its exit then counts as ok.
Collected collectUntil(Command cmd, const std::function<bool(const std::string & out)> & complete,
                       std::chrono::milliseconds grace);

// Reads one line (without its "\n") from a pipe; false at end of input. `pending` holds bytes between calls.
bool readLine(platform::Handle pipe, std::string & pending, std::string & line);

}  // namespace cuvara
