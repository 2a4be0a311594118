// The shared test helpers the blending tool's suites use, for their Windows build: throw-away folders under
// the user's temporary folder, whole-file reads and writes by UTF-8 name, and programs run to their end with
// their output captured. The programs under test sit beside the test program.
#include "testkit.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

namespace testkit {
namespace {

// Does the scratch folder, file and run-a-program work through wide-character Windows calls, while
// callers keep UTF-8 strings. wide() and utf8() convert at that border. run() brings the rest
// together: it opens output files in a TempDir, builds one quoted command line and an environment
// block, starts the program, waits for it, and reads the files back before the folder goes.
std::wstring wide(const std::string & s) {
    // One UTF-16 unit per input byte is always enough: a two-byte "é" becomes one unit, a
    // four-byte character two. The resize then cuts the rest.
    std::wstring out(s.size(), L'\0');
    out.resize(size_t(std::max(0, MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), int(out.size())))));
    return out;
}

std::string utf8(const std::wstring & s) {
    // A single UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair needs four for
    // its two units.
    std::string out(s.size() * 3, '\0');
    out.resize(size_t(std::max(0, WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), out.data(), int(out.size()),
                                                      nullptr, nullptr))));
    return out;
}

std::string exe_folder() {
    wchar_t buf[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buf, DWORD(std::size(buf)));
    return utf8(std::filesystem::path(std::wstring(buf, n)).parent_path().generic_wstring());
}

// One argument quoted the way the C runtime splits a command line again.
std::wstring quote_argument(const std::wstring & arg) {
    // An empty argument must still be quoted, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') { ++slashes; continue; }
        // Backslashes are special only before a quote, where each is doubled and one more escapes
        // the quote: one backslash and a quote become 1 * 2 + 1 = 3 backslashes and the quote.
        // Before other characters they stay as they are.
        out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        out.push_back(c);
    }
    // Trailing backslashes are doubled so that they do not escape the closing quote.
    out.append(slashes * 2, L'\\');
    return out + L"\"";
}

HANDLE inheritable_file(const std::wstring & path, bool write) {
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    return CreateFileW(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       &sa, write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::vector<wchar_t> environment_with(const std::map<std::string, std::string> & extra) {
    std::map<std::wstring, std::wstring> all;
    wchar_t * block = GetEnvironmentStringsW();
    // The block is a run of zero-terminated strings ended by an empty one, hence the step of
    // length plus one.
    for (const wchar_t * e = block; *e; e += wcslen(e) + 1) {
        const std::wstring kv = e;
        const size_t eq = kv.find(L'=', 1);  // names like "=C:" start with the sign
        if (eq != std::wstring::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    FreeEnvironmentStringsW(block);
    for (const auto & [k, v] : extra) all[wide(k)] = wide(v);
    std::vector<wchar_t> out;
    for (const auto & [k, v] : all) {
        const std::wstring kv = k + L"=" + v;
        out.insert(out.end(), kv.begin(), kv.end());
        out.push_back(L'\0');
    }
    out.push_back(L'\0');
    return out;
}

}  // namespace

std::string build_dir() { return exe_folder(); }
std::string engine_dir() { return exe_folder(); }
std::string source_dir() { return CUVARA_SOURCE_DIR; }

TempDir::TempDir() {
    wchar_t base[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, base);
    if (n == 0) throw std::runtime_error("no temporary folder");
    for (unsigned i = 0; i < 1000; ++i) {
        // GetTempPathW's result ends in a backslash, so the name follows directly.
        // CreateDirectoryW fails on an existing name, so a folder is taken only if this call made
        // it; otherwise the next i is tried.
        const std::wstring p = std::wstring(base, n) + L"cuvara-test-" + std::to_wstring(GetCurrentProcessId()) +
                               L"-" + std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(i);
        if (CreateDirectoryW(p.c_str(), nullptr)) {
            path_ = utf8(std::filesystem::path(p).generic_wstring());
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(wide(path_)), ec);
}

std::string read_file(const std::string & path) {
    std::string out;
    // The wide open takes names outside the current code page, and binary mode keeps "\r\n" as it
    // is in the file.
    std::FILE * f = _wfopen(wide(path).c_str(), L"rb");
    if (!f) return out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

void write_file(const std::string & path, const std::string & bytes) {
    std::FILE * f = _wfopen(wide(path).c_str(), L"wb");
    if (!f) return;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

RunResult run(const std::vector<std::string> & argv, std::chrono::milliseconds limit,
              const std::map<std::string, std::string> & env) {
    TempDir tmp;
    RunResult r;
    const std::wstring out_path = wide(tmp / "out"), err_path = wide(tmp / "err");
    HANDLE in = inheritable_file(L"NUL", false);
    HANDLE out = inheritable_file(out_path, true), err = inheritable_file(err_path, true);
    std::wstring program = wide(argv.at(0));
    std::replace(program.begin(), program.end(), L'/', L'\\');  // the loader's search wants its own separators
    std::wstring line = quote_argument(program);
    for (size_t i = 1; i < argv.size(); ++i) line += L" " + quote_argument(wide(argv[i]));
    std::vector<wchar_t> env_block = environment_with(env);

    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi = {};
    // Wine now and then refuses a start on a busy machine; a few tries tell that from a program that is missing.
    bool started = false;
    DWORD why = 0;
    for (int attempt = 0; attempt < 4 && !started; ++attempt) {
        // Waits 250, 500 and 750 ms before the second, third and fourth try.
        if (attempt > 0) Sleep(DWORD(250 * attempt));
        // With no separate program name, Windows takes it from the start of line, which must be
        // writable because the call may change it. TRUE lets the child inherit the three file
        // handles, and the Unicode flag matches the wide environment block.
        started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                 CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, env_block.data(), nullptr, &si, &pi);
        if (!started) why = GetLastError();
    }
    // The child holds its own copies by now; closing these before the throw covers both outcomes.
    CloseHandle(in);
    CloseHandle(out);
    CloseHandle(err);
    if (!started) throw std::runtime_error("cannot start " + argv[0] + " (error " + std::to_string(why) + ")");
    // On a time-out status keeps its initial -1.
    if (WaitForSingleObject(pi.hProcess, DWORD(limit.count())) == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        r.status = int(code);
    } else {
        TerminateProcess(pi.hProcess, 1);
        // TerminateProcess only starts the ending, so this wait makes sure that the process is
        // gone before its output is read.
        WaitForSingleObject(pi.hProcess, INFINITE);
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    r.out = read_file(tmp / "out");
    r.err = read_file(tmp / "err");
    return r;
}

std::string make_model(const std::string & dir, const std::string & name, const tiny::ModelSpec & spec) {
    std::string path = dir + "/" + name;
    std::string err = tiny::write_model(spec, path);
    EXPECT_EQ(err, "") << "writing fixture model " << path;
    return path;
}

}  // namespace testkit
