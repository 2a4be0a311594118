// Windows child processes: one job object holds every child and kills them all when the host's last handle to
// it closes, however the host ends. Each child also gets a job of its own, nested in the host's, so that a
// cancellation kills what the child started too. Children start suspended, join their jobs, then run; only
// their three standard handles are inherited (a handle list), never another child's pipe or a host file.
#include "platform.h"

#include <windows.h>

#include <cwctype>
#include <mutex>
#include <thread>

#include "wide.h"

namespace platform {

using win::utf8;
using win::wide;

namespace {

// The exit code of a child ended by killGroup: what reapChild reports as killed.
constexpr UINT killedCode = 0xC000013Au;  // STATUS_CONTROL_C_EXIT, what a console program killed from outside shows
// Windows has no signals: a child ended by killGroup reports the number Linux's SIGKILL has.
constexpr int killedSignal = 9;

// The system's text for an error, on one line without its final period.
std::string reason(DWORD error) {
    wchar_t * text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, error, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    std::string out = n && text ? utf8(text) : "error " + std::to_string(error);
    if (text) LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    return out;
}

HANDLE handleOf(Handle h) { return reinterpret_cast<HANDLE>(h); }
Handle handleOf(HANDLE h) { return reinterpret_cast<Handle>(h); }

// The job every child joins; the host holds its only handle until the process ends.
HANDLE hostJob() {
    static HANDLE job = [] {
        HANDLE j = CreateJobObjectW(nullptr, nullptr);
        if (j) {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
            limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        }
        return j;
    }();
    return job;
}

// One argument quoted so that the C runtime's command-line splitting gives it back unchanged.
std::wstring quoted(const std::wstring & arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        // backslashes double only before a quote, which itself gets one more
        out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        out.push_back(c);
    }
    out.append(slashes * 2, L'\\');  // before the closing quote
    return out + L"\"";
}

bool sameName(const std::wstring & a, const std::wstring & b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::towupper(a[i]) != std::towupper(b[i])) return false;
    return true;
}

std::wstring nameOf(const std::wstring & entry) {
    size_t eq = entry.find(L'=', 1);  // entries such as "=C:=C:\x" start with their '='
    return entry.substr(0, eq);
}

// The host's environment with the given "NAME=value" entries laid over it (names ignore letter case), as the
// double-zero-terminated block CreateProcessW takes.
std::wstring environmentBlock(const std::vector<std::string> & extra) {
    std::vector<std::wstring> entries;
    if (wchar_t * env = GetEnvironmentStringsW()) {
        for (const wchar_t * e = env; *e; e += wcslen(e) + 1) entries.emplace_back(e);
        FreeEnvironmentStringsW(env);
    }
    for (const auto & kv : extra) {
        std::wstring entry = wide(kv), name = nameOf(entry);
        bool replaced = false;
        for (auto & e : entries)
            if (sameName(nameOf(e), name)) {
                e = entry;
                replaced = true;
            }
        if (!replaced) entries.push_back(entry);
    }
    std::wstring block;
    for (const auto & e : entries) block += e + L'\0';
    block += L'\0';
    return block;
}

// An inheritable copy of `h` for one child, or of the null device when there is none.
HANDLE inheritable(Handle h, DWORD nullAccess) {
    HANDLE out = nullptr;
    if (h == noHandle) {
        SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
        out = CreateFileW(L"NUL", nullAccess, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
        return out == INVALID_HANDLE_VALUE ? nullptr : out;
    }
    if (!DuplicateHandle(GetCurrentProcess(), handleOf(h), GetCurrentProcess(), &out, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return out;
}

Spawned create(const SpawnSpec & spec, bool ownGroup) {
    Spawned r;
    auto fail = [&](DWORD error) {
        r.error = "cannot start " + spec.program + ": " + reason(error);
        return r;
    };
    std::wstring program = wide(spec.program);
    std::wstring line = quoted(program);
    for (const auto & a : spec.args) line += L" " + quoted(wide(a));
    std::wstring env = environmentBlock(spec.env);
    std::wstring dir = wide(spec.dir);

    HANDLE in = inheritable(noHandle, GENERIC_READ);
    HANDLE out = inheritable(spec.out, GENERIC_WRITE);
    HANDLE err = spec.err == spec.out ? out : inheritable(spec.err, GENERIC_WRITE);
    auto closeStd = [&] {
        if (in) CloseHandle(in);
        if (out) CloseHandle(out);
        if (err && err != out) CloseHandle(err);
    };
    if (!in || !out || !err) {
        DWORD e = GetLastError();
        closeStd();
        return fail(e);
    }
    HANDLE list[3] = {in, out, err};
    DWORD listSize = err == out ? 2 : 3;
    SIZE_T attrSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    std::vector<char> attrStore(attrSize);
    auto attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrStore.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) ||
        !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list, listSize * sizeof(HANDLE),
                                   nullptr, nullptr)) {
        DWORD e = GetLastError();
        closeStd();
        return fail(e);
    }
    STARTUPINFOEXW si = {};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = err;
    si.lpAttributeList = attrs;
    PROCESS_INFORMATION pi = {};
    BOOL made = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                               CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                                   EXTENDED_STARTUPINFO_PRESENT,
                               env.data(), dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
    DWORD madeError = GetLastError();
    DeleteProcThreadAttributeList(attrs);
    closeStd();
    if (!made) return fail(madeError);

    // Into the host's job first, so that the child's own job nests inside it.
    if (!AssignProcessToJobObject(hostJob(), pi.hProcess)) {
        DWORD e = GetLastError();
        TerminateProcess(pi.hProcess, killedCode);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return fail(e);
    }
    if (ownGroup) {
        HANDLE job = CreateJobObjectW(nullptr, nullptr);
        if (job && AssignProcessToJobObject(job, pi.hProcess)) r.group = handleOf(job);
        else if (job) CloseHandle(job);  // killGroup then ends the child alone
    }
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    r.pid = static_cast<int>(pi.dwProcessId);
    r.process = handleOf(pi.hProcess);
    return r;
}

}  // namespace

Spawned spawn(const SpawnSpec & spec) { return create(spec, true); }

void waitExit(const Spawned & child) { WaitForSingleObject(handleOf(child.process), INFINITE); }

Ended reapChild(const Spawned & child) {
    Ended e;
    DWORD code = 0;
    if (GetExitCodeProcess(handleOf(child.process), &code)) {
        if (code == killedCode) {
            e.killed = true;
            e.signal = killedSignal;
        } else {
            e.code = static_cast<int>(code);
        }
    }
    return e;
}

std::string signalName(int signal) {
    return signal == killedSignal ? "Killed" : "signal " + std::to_string(signal);
}

void killGroup(const Spawned & child) {
    if (child.group != noHandle) TerminateJobObject(handleOf(child.group), killedCode);
    else if (child.process != noHandle) TerminateProcess(handleOf(child.process), killedCode);
}

void releaseChild(Spawned & child) {
    closeChildHandle(child.group);
    closeChildHandle(child.process);
    child.group = child.process = noHandle;
}

void spawnDetached(const SpawnSpec & spec) {
    Spawned s = create(spec, false);
    releaseChild(s);
}

std::string makePipe(Pipe & pipe) {
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, nullptr, 0)) return reason(GetLastError());
    pipe.read = handleOf(r);
    pipe.write = handleOf(w);
    return "";
}

long readPipe(Handle h, char * buf, size_t size) {
    DWORD n = 0;
    if (ReadFile(handleOf(h), buf, static_cast<DWORD>(size), &n, nullptr)) return static_cast<long>(n);
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
}

void drainPipes(Handle out, Handle err, const PipeSink & onOut, const PipeSink & onErr) {
    // Anonymous pipes have no overlapped reads: standard error is read on a thread of its own.
    auto drain = [](Handle h, const PipeSink & sink) {
        if (h == noHandle) return;
        char buf[65536];
        long n;
        while ((n = readPipe(h, buf, sizeof buf)) > 0) sink(buf, static_cast<size_t>(n));
    };
    std::thread errors;
    if (err != noHandle) errors = std::thread([&] { drain(err, onErr); });
    drain(out, onOut);
    if (errors.joinable()) errors.join();
}

Handle openChildOutput(const std::string & path, std::string & error) {
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = reason(GetLastError());
        return noHandle;
    }
    return handleOf(h);
}

void closeChildHandle(Handle h) {
    if (h != noHandle && h != 0) CloseHandle(handleOf(h));
}

}  // namespace platform
