// The child program of the children suite. Its arguments are steps run in order:
//   both N           N bytes of a known pattern on standard output and on standard error, in alternating pieces
//   args REST...     each remaining argument on a line of its own, then ends
//   grandchild S     starts this program again with "sleep S", sharing standard output, and says "started"
//   sleep S          sleeps S seconds, then says "woke"
//   exit C           ends with code C
//   tag T            nothing: a mark on the command line by which a test finds this process (and its
//                    grandchildren, which carry it on)
//   pwd              the working folder on a line
//   env NAME         the variable's value on a line
//   input            "the null device" on a line when standard input is the null device
//   err TEXT         TEXT on a line on standard error
//   mark FILE        creates FILE (empty): the steps before it are done
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "wide.h"
#endif

namespace {

platform::Handle standardOutput() {
#ifdef _WIN32
    return static_cast<platform::Handle>(_get_osfhandle(1));
#else
    return 1;
#endif
}

std::string variable(const std::string & name) {
#ifdef _WIN32
    wchar_t value[32768];
    DWORD n = GetEnvironmentVariableW(platform::win::wide(name).c_str(), value, 32768);
    return n > 0 && n < 32768 ? platform::win::utf8(value) : "";
#else
    const char * value = getenv(name.c_str());
    return value ? value : "";
#endif
}

std::string workingFolder() {
    std::string here;
    platform::currentFolder(here);
    return here;
}

// Standard input is the null device: a character device that ends at once on Windows, /dev/null on Linux.
bool inputIsNull() {
#ifdef _WIN32
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    char c;
    DWORD got = 0;
    return GetFileType(in) == FILE_TYPE_CHAR && ReadFile(in, &c, 1, &got, nullptr) && got == 0;
#else
    return platform::canonicalPath("/proc/self/fd/0") == "/dev/null";
#endif
}

void say(const std::string & text) {
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}

int run(const std::vector<std::string> & args) {
    std::string tag;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string & step = args[i];
        const std::string next = i + 1 < args.size() ? args[i + 1] : "";
        if (step == "both") {
            // the same pattern the suite expects: byte k is 'a' + k % 26, a line feed every 64 bytes
            std::string pattern(std::stoul(next), 'a');
            for (size_t k = 0; k < pattern.size(); ++k) pattern[k] = k % 64 == 63 ? '\n' : char('a' + k % 26);
            for (size_t at = 0; at < pattern.size(); at += 4096) {
                fwrite(pattern.data() + at, 1, std::min<size_t>(4096, pattern.size() - at), stdout);
                fwrite(pattern.data() + at, 1, std::min<size_t>(4096, pattern.size() - at), stderr);
            }
            fflush(stdout);
            fflush(stderr);
            ++i;
        } else if (step == "args") {
            for (size_t k = i + 1; k < args.size(); ++k) say(args[k] + "\n");
            return 0;
        } else if (step == "grandchild") {
            platform::SpawnSpec spec;
            spec.program = args[0];
            spec.args = {"sleep", next};
            if (!tag.empty()) spec.args.insert(spec.args.begin(), {"tag", tag});
            spec.out = standardOutput();
            platform::Spawned s = platform::spawn(spec);
            if (s.pid <= 0) {
                fprintf(stderr, "%s\n", s.error.c_str());
                return 2;
            }
            say("started\n");
            ++i;
        } else if (step == "sleep") {
            std::this_thread::sleep_for(std::chrono::seconds(std::stoi(next)));
            say("woke\n");
            ++i;
        } else if (step == "exit") {
            return std::stoi(next);
        } else if (step == "tag") {
            tag = next;
            ++i;
        } else if (step == "pwd") {
            say(workingFolder() + "\n");
        } else if (step == "env") {
            say(variable(next) + "\n");
            ++i;
        } else if (step == "input") {
            say(inputIsNull() ? "the null device\n" : "something else\n");
        } else if (step == "mark") {
            platform::File(next, platform::File::writing);
            ++i;
        } else if (step == "err") {
            fprintf(stderr, "%s\n", next.c_str());
            fflush(stderr);
            ++i;
        } else {
            fprintf(stderr, "unknown step %s\n", step.c_str());
            return 2;
        }
    }
    return 0;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t ** argv) {
    _setmode(1, _O_BINARY);
    _setmode(2, _O_BINARY);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(platform::win::utf8(argv[i]));
    return run(args);
}
#else
int main(int argc, char ** argv) { return run(std::vector<std::string>(argv, argv + argc)); }
#endif
