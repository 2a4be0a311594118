// A stand-in for a Windows program the host runs (its inspection tool, the shell's folder opener): a copy of
// it takes the name of the program it poses as and gets that program's arguments, so what it does comes from
// the file "standin.txt" in its own folder, one step a line, run in order:
//   append FILE TEXT   appends TEXT and a line feed to FILE
//   print TEXT         TEXT and a line feed on standard output
//   record FILE        its arguments, one a line, into FILE (written beside it, then renamed onto it, so a
//                      reader never sees half of it)
//   run PROGRAM        runs PROGRAM with its own arguments, output passed on, and ends with its exit code
//   exit C             ends with code C
//   err TEXT           TEXT and a line feed on standard error
//   sleep S            sleeps S seconds
//   when NAME STEP     runs STEP (a whole step, itself maybe a "when") only when one of its arguments, or the
//                      last part of one that is a path, starts with NAME
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform.h"
#include "wide.h"

namespace {

using platform::win::utf8;
using platform::win::wide;

std::string readAll(const std::string & path) {
    std::string text;
    FILE * f = _wfopen(wide(path).c_str(), L"rb");
    if (!f) return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
}

bool writeAll(const std::string & path, const std::string & text, const wchar_t * mode) {
    FILE * f = _wfopen(wide(path).c_str(), mode);
    if (!f) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

int runProgram(const std::string & program, const std::vector<std::string> & args) {
    platform::SpawnSpec spec;
    spec.program = program;
    spec.args = args;
    spec.out = static_cast<platform::Handle>(_get_osfhandle(1));
    spec.err = static_cast<platform::Handle>(_get_osfhandle(2));
    platform::Spawned child = platform::spawn(spec);
    if (child.pid <= 0) {
        fprintf(stderr, "%s\n", child.error.c_str());
        return 2;
    }
    platform::waitExit(child);
    platform::Ended end = platform::reapChild(child);
    platform::releaseChild(child);
    return end.code;
}

// An argument's last part when it is a path ("a\\b/c.gguf" -> "c.gguf").
std::string lastPart(const std::string & arg) {
    size_t slash = arg.find_last_of("\\/");
    return slash == std::string::npos ? arg : arg.substr(slash + 1);
}

// Runs one step: the exit code when the step ends the program, -1 to go on, 2 on a failure.
int step(const std::string & line, const std::vector<std::string> & args) {
    size_t space = line.find(' ');
    std::string name = line.substr(0, space), rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (name == "append") {
        size_t split = rest.find(' ');
        std::string file = rest.substr(0, split), text = split == std::string::npos ? "" : rest.substr(split + 1);
        if (!writeAll(file, text + "\n", L"ab")) return 2;
    } else if (name == "print") {
        printf("%s\n", rest.c_str());
        fflush(stdout);
    } else if (name == "err") {
        fprintf(stderr, "%s\n", rest.c_str());
        fflush(stderr);
    } else if (name == "record") {
        std::string text;
        for (const std::string & a : args) text += a + "\n";
        if (!writeAll(rest + ".tmp", text, L"wb")) return 2;
        if (!MoveFileExW(wide(rest + ".tmp").c_str(), wide(rest).c_str(), MOVEFILE_REPLACE_EXISTING)) return 2;
    } else if (name == "run") {
        return runProgram(rest, args);
    } else if (name == "exit") {
        return std::stoi(rest);
    } else if (name == "sleep") {
        Sleep(static_cast<DWORD>(std::stoi(rest)) * 1000);
    } else if (name == "when") {
        size_t split = rest.find(' ');
        std::string want = rest.substr(0, split);
        for (const std::string & a : args)
            if (a.rfind(want, 0) == 0 || lastPart(a).rfind(want, 0) == 0)
                return split == std::string::npos ? -1 : step(rest.substr(split + 1), args);
    } else if (!name.empty()) {
        fprintf(stderr, "unknown step %s\n", name.c_str());
        return 2;
    }
    return -1;
}

int run(const std::string & self, const std::vector<std::string> & args) {
    size_t slash = self.find_last_of("\\/");
    std::string steps = readAll((slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "\\standin.txt");
    size_t at = 0;
    while (at < steps.size()) {
        size_t end = steps.find('\n', at);
        if (end == std::string::npos) end = steps.size();
        std::string line = steps.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (int code = step(line, args); code >= 0) return code;
    }
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t ** argv) {
    _setmode(1, _O_BINARY);
    _setmode(2, _O_BINARY);
    std::vector<wchar_t> self(32768);
    DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(utf8(argv[i]));
    return run(utf8(std::wstring(self.data(), n).c_str()), args);
}
