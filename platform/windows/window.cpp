// The Windows shell, dialogs and window: ShellExecuteW for links and folders, MessageBoxW, GetOpenFileNameW
// for picking a model, and the browser fallback ("msedge --app=", else the default browser). The web view
// window itself is not built yet: runWindow reports it unavailable, which leads to the fallback.
// MessageBoxW and GetOpenFileNameW are looked up by name in their system libraries.
#include "platform.h"

#include <windows.h>
#include <commdlg.h>
#include <objbase.h>
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "windows/system_library.h"
#include "windows/wide.h"

namespace platform {

using win::systemFunction;
using win::utf8;
using win::wide;

const char * const browserFallbackNotice =
    "Cuvara opened in your browser because the Microsoft Edge WebView2 Runtime isn't installed.\n\n"
    "Keep this box open while you use Cuvara \xe2\x80\x94 press OK to quit.";

namespace {

std::atomic<bool> haveDisplay{false};
std::atomic<DWORD> boxThread{0};  // the thread showing the message box, 0 when none is shown

// A box dismissed from another thread: every top-level window of the box's thread is asked to close.
BOOL CALLBACK closeWindow(HWND window, LPARAM) {
    PostMessageW(window, WM_CLOSE, 0, 0);
    return TRUE;
}

}  // namespace

void openExternal(const std::string & target) {
    // The shell may hand a folder to the file manager by DDE and wait for its answer (seconds when none comes):
    // it runs on a thread of its own, with COM started there as the shell requires, and nobody waits for it.
    std::thread([name = wide(target)] {
        HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        ShellExecuteW(nullptr, L"open", name.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
        if (SUCCEEDED(com)) CoUninitialize();
    }).detach();
}

void openInBrowser(const std::string & url) {
    std::wstring app = L"--app=" + wide(url);
    auto done = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", L"msedge", app.c_str(), nullptr, SW_SHOWNORMAL));
    if (done <= 32) openExternal(url);  // no Edge: the default browser
}

bool openDisplay() {
    // A desktop session always has a screen; a service or a test without one is told by CUVARA_NO_WINDOW.
    haveDisplay = GetDesktopWindow() != nullptr;
    return haveDisplay;
}

WindowEnd runWindow(const WindowOptions &) { return WindowEnd::unavailable; }

void quitWindow() {
    if (DWORD t = boxThread.load()) EnumThreadWindows(t, closeWindow, 0);
}

void messageBox(const std::string & title, const std::string & text) {
    using Fn = int(WINAPI *)(HWND, LPCWSTR, LPCWSTR, UINT);
    static Fn show = systemFunction<Fn>(L"user32.dll", "MessageBoxW");
    if (!show) {
        fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
        fflush(stderr);
        return;
    }
    boxThread = GetCurrentThreadId();
    show(nullptr, wide(text).c_str(), wide(title).c_str(), MB_ICONINFORMATION | MB_OK);
    boxThread = 0;
}

bool canPickFiles() { return haveDisplay; }

std::string pickFile(const FilePick & pick) {
    using Fn = BOOL(WINAPI *)(LPOPENFILENAMEW);
    static Fn open = systemFunction<Fn>(L"comdlg32.dll", "GetOpenFileNameW");
    if (!haveDisplay || !open) return "";
    // filters as "label\0pattern\0...\0\0"
    std::wstring filters;
    for (const auto & [label, pattern] : pick.filters) {
        filters += wide(label);
        filters.push_back(L'\0');
        filters += wide(pattern);
        filters.push_back(L'\0');
    }
    filters.push_back(L'\0');
    std::wstring title = wide(pick.title), folder = wide(pick.folder);
    std::vector<wchar_t> file(32768, L'\0');
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.lpstrFilter = filters.c_str();
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(file.size());
    ofn.lpstrInitialDir = folder.empty() ? nullptr : folder.c_str();
    ofn.lpstrTitle = title.c_str();
    ofn.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_HIDEREADONLY;
    if (!open(&ofn)) return "";
    return utf8(file.data());
}

}  // namespace platform
