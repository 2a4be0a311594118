// The Windows shell, dialogs and window: ShellExecuteW for links and folders, MessageBoxW, GetOpenFileNameW
// for picking a model, the WebView2 window, and the browser fallback ("msedge --app=", else the default
// browser) when that window cannot be made. MessageBoxW and GetOpenFileNameW are looked up by name in their
// system libraries; the web view's runtime is found through its client-state entries in the registry and
// loaded from its own folder by full path. Every failure on the way to the window ends in the fallback.
#include "platform.h"

#include <windows.h>
#include <commdlg.h>
#include <objbase.h>
#include <shellapi.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "windows/system_library.h"
#include "windows/webview2.h"
#include "windows/wide.h"

#ifndef WM_DPICHANGED
#define WM_DPICHANGED 0x02E0
#endif

namespace platform {

using win::systemFunction;
using win::utf8;
using win::wide;
namespace wv = win::webview2;

const char * const browserFallbackNotice =
    "Cuvara opened in your browser because the Microsoft Edge WebView2 Runtime isn't installed.\n\n"
    "Keep this box open while you use Cuvara \xe2\x80\x94 press OK to quit.";

namespace {

std::atomic<bool> haveDisplay{false};
std::atomic<DWORD> boxThread{0};  // the thread showing the message box, 0 when none is shown
std::atomic<bool> quitAsked{false};
std::atomic<HWND> uiWindow{nullptr};    // the window from its creation on, for quitWindow
HWND mainWindow = nullptr;              // the window once its web view shows; guarded by pickLock

// How long the runtime may take to make its environment and controller before the fallback is used instead.
constexpr UINT creationLimitMs = 30000;
constexpr UINT_PTR creationTimer = 1;
constexpr UINT pickMessage = WM_APP + 1;
constexpr const wchar_t * windowClass = L"CuvaraWindow";

// A box dismissed from another thread: every top-level window of the box's thread is asked to close.
BOOL CALLBACK closeWindow(HWND window, LPARAM) {
    PostMessageW(window, WM_CLOSE, 0, 0);
    return TRUE;
}

// ---- the open-file dialog ----

std::string showOpenDialog(const FilePick & pick, HWND owner) {
    using Fn = BOOL(WINAPI *)(LPOPENFILENAMEW);
    static Fn open = systemFunction<Fn>(L"comdlg32.dll", "GetOpenFileNameW");
    if (!open) return "";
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
    ofn.hwndOwner = owner;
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

// One dialog asked for on a request thread while the window shows: run on the window's thread, owned by it.
struct PickRequest {
    FilePick options;
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    std::string result;

    void answer(std::string path) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            result = std::move(path);
            done = true;
        }
        answered.notify_all();
    }
};
std::mutex pickLock;
std::deque<std::shared_ptr<PickRequest>> picks;  // asked for and not yet shown; guarded by pickLock

std::shared_ptr<PickRequest> nextPick() {
    std::lock_guard<std::mutex> lock(pickLock);
    if (picks.empty()) return nullptr;
    auto next = picks.front();
    picks.pop_front();
    return next;
}

// ---- the window ----

// State of the one window, touched on the thread that runs it only.
struct Shown {
    HWND window = nullptr;
    wv::ICoreWebView2Controller * controller = nullptr;
    SIZE minimum{};         // outer size at 96 dpi
    bool running = false;   // the message loop runs until the window is destroyed
    bool closing = false;   // asked to close before the web view was ready
    bool picking = false;   // an open-file dialog is up
} ui;

UINT dpiOf(HWND window) {
    using ForWindow = UINT(WINAPI *)(HWND);
    using ForSystem = UINT(WINAPI *)();
    static ForWindow forWindow = systemFunction<ForWindow>(L"user32.dll", "GetDpiForWindow");
    static ForSystem forSystem = systemFunction<ForSystem>(L"user32.dll", "GetDpiForSystem");
    UINT dpi = window && forWindow ? forWindow(window) : forSystem ? forSystem() : 0;
    if (dpi == 0) {
        HDC screen = GetDC(nullptr);
        dpi = screen ? UINT(GetDeviceCaps(screen, LOGPIXELSX)) : 96;
        if (screen) ReleaseDC(nullptr, screen);
    }
    return dpi ? dpi : 96;
}

int scaled(int size, UINT dpi) { return MulDiv(size, int(dpi), 96); }

void fitWebView() {
    if (!ui.controller) return;
    RECT client{};
    GetClientRect(ui.window, &client);
    ui.controller->put_Bounds(client);
}

// Every pick asked for so far, one after the other, each owned by the window.
void runPicks(HWND window) {
    if (ui.picking) return;  // the dialog already up takes the next one when it closes
    ui.picking = true;
    while (auto req = nextPick()) req->answer(showOpenDialog(req->options, window));
    ui.picking = false;
}

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wp, LPARAM lp) {
    switch (message) {
        case WM_SIZE:
            fitWebView();
            return 0;
        case WM_MOVE:
            if (ui.controller) ui.controller->NotifyParentWindowPositionChanged();
            break;
        case WM_GETMINMAXINFO: {
            auto * limits = reinterpret_cast<MINMAXINFO *>(lp);
            UINT dpi = dpiOf(window);
            limits->ptMinTrackSize.x = scaled(ui.minimum.cx, dpi);
            limits->ptMinTrackSize.y = scaled(ui.minimum.cy, dpi);
            return 0;
        }
        case WM_DPICHANGED: {
            const RECT * r = reinterpret_cast<const RECT *>(lp);
            SetWindowPos(window, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_ACTIVATE:
            // the page takes the keyboard focus whenever the window becomes active
            if (LOWORD(wp) != WA_INACTIVE && ui.controller) ui.controller->MoveFocus(wv::moveFocusProgrammatic);
            break;
        case pickMessage:
            runPicks(window);
            return 0;
        case WM_CLOSE:
            if (!ui.running) {
                ui.closing = true;  // still being made: runWindow gives up on it
                return 0;
            }
            if (ui.controller) {
                ui.controller->Close();
                ui.controller->Release();
                ui.controller = nullptr;
            }
            DestroyWindow(window);
            return 0;
        case WM_DESTROY: {
            std::deque<std::shared_ptr<PickRequest>> unanswered;
            {
                std::lock_guard<std::mutex> lock(pickLock);
                mainWindow = nullptr;
                unanswered.swap(picks);
            }
            for (auto & req : unanswered) req->answer("");
            uiWindow = nullptr;
            if (ui.running) PostQuitMessage(0);
            return 0;
        }
    }
    return DefWindowProcW(window, message, wp, lp);
}

// A plain top-level window, hidden until its web view is ready: the given outer size at the primary
// screen's dpi, centred on the primary screen's work area, with icon group 1.
HWND makeWindow(const WindowOptions & opt) {
    HINSTANCE self = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = windowProc;
    wc.hInstance = self;
    wc.hIcon = LoadIconW(self, MAKEINTRESOURCEW(1));
    wc.hIconSm = static_cast<HICON>(LoadImageW(self, MAKEINTRESOURCEW(1), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                               GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = windowClass;
    static bool registered = RegisterClassExW(&wc) != 0;
    if (!registered) return nullptr;

    UINT dpi = dpiOf(nullptr);
    int width = scaled(opt.width, dpi), height = scaled(opt.height, dpi);
    RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    int x = work.left + ((work.right - work.left) - width) / 2;
    int y = work.top + ((work.bottom - work.top) - height) / 2;
    ui = Shown{};
    ui.minimum = SIZE{opt.minWidth, opt.minHeight};
    ui.window = CreateWindowExW(0, windowClass, wide(opt.title).c_str(), WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                                x < work.left ? work.left : x, y < work.top ? work.top : y, width, height,
                                nullptr, nullptr, self, nullptr);
    return ui.window;
}

// ---- finding and starting the runtime ----

std::wstring registryText(HKEY root, REGSAM view) {
    HKEY key;
    if (RegOpenKeyExW(root, wv::runtimeClientState, 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS) return L"";
    DWORD type = 0, bytes = 0;
    std::wstring text;
    if (RegQueryValueExW(key, wv::runtimeFolderValue, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && bytes > 0) {
        std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1, L'\0');
        if (RegQueryValueExW(key, wv::runtimeFolderValue, nullptr, nullptr, reinterpret_cast<BYTE *>(buffer.data()),
                             &bytes) == ERROR_SUCCESS)
            text = buffer.data();
    }
    RegCloseKey(key);
    return text;
}

// The runtime's library: per machine first, then per user; the first entry whose library is there.
std::wstring runtimeLibraryPath() {
    const std::pair<HKEY, REGSAM> places[] = {{HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY}, {HKEY_CURRENT_USER, 0}};
    for (const auto & [root, view] : places) {
        std::wstring folder = registryText(root, view);
        while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
        if (folder.empty()) continue;
        std::wstring library = folder + wv::runtimeLibrary;
        if (GetFileAttributesW(library.c_str()) != INVALID_FILE_ATTRIBUTES) return library;
    }
    return L"";
}

// A completion handler handed to the runtime: calls `done` once, on the window's thread.
template <typename Interface, const IID * iid, typename Result>
class Completion final : public Interface {
public:
    explicit Completion(std::function<void(HRESULT, Result *)> done) : done_(std::move(done)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void ** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, *iid)) {
            *out = static_cast<Interface *>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, Result * result) override {
        auto done = std::move(done_);
        done_ = nullptr;
        if (done) done(error, result);
        return S_OK;
    }

private:
    std::atomic<ULONG> refs_{1};
    std::function<void(HRESULT, Result *)> done_;
};
using EnvironmentDone = Completion<wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                   &wv::iidEnvironmentCompleted, wv::ICoreWebView2Environment>;
using ControllerDone = Completion<wv::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                  &wv::iidControllerCompleted, wv::ICoreWebView2Controller>;

// The making of the web view, shared with handlers the runtime may still call after runWindow gave up.
struct Making {
    enum State { pending, ready, failed } state = pending;
    bool abandoned = false;
    HWND window = nullptr;
    wv::ICoreWebView2Environment * environment = nullptr;  // held for the process: the controller lives in it
    wv::ICoreWebView2Controller * controller = nullptr;
};

void startController(const std::shared_ptr<Making> & making, wv::ICoreWebView2Environment * environment) {
    auto * done = new ControllerDone([making](HRESULT error, wv::ICoreWebView2Controller * controller) {
        if (making->abandoned) {
            if (SUCCEEDED(error) && controller) controller->Close();
            return;
        }
        if (making->state != Making::pending) return;
        if (FAILED(error) || !controller) {
            making->state = Making::failed;
            return;
        }
        controller->AddRef();
        making->controller = controller;
        making->state = Making::ready;
    });
    HRESULT started = environment->CreateCoreWebView2Controller(making->window, done);
    done->Release();
    if (FAILED(started) && making->state == Making::pending) making->state = Making::failed;
}

// Asks the runtime for an environment and a controller in `window`, pumping messages until both exist, one
// fails, the time limit passes or the window is asked to close. The controller, or null.
wv::ICoreWebView2Controller * makeWebView(HWND window, const WindowOptions & opt) {
    std::wstring library = runtimeLibraryPath();
    if (library.empty()) return nullptr;
    // its own folder first for what it depends on; loaded once and never unloaded (late calls may come)
    HMODULE runtime = LoadLibraryExW(library.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    auto create = runtime ? reinterpret_cast<wv::CreateEnvironmentInternal>(reinterpret_cast<void *>(
                                GetProcAddress(runtime, wv::createEnvironmentInternalName)))
                          : nullptr;
    if (!create) return nullptr;

    auto making = std::make_shared<Making>();
    making->window = window;
    auto * done = new EnvironmentDone([making](HRESULT error, wv::ICoreWebView2Environment * environment) {
        if (making->abandoned || making->state != Making::pending) return;
        if (FAILED(error) || !environment) {
            making->state = Making::failed;
            return;
        }
        environment->AddRef();
        making->environment = environment;
        startController(making, environment);
    });
    std::wstring folder = wide(opt.dataFolder);
    HRESULT started = create(true, 0, folder.c_str(), nullptr, done);
    done->Release();
    if (FAILED(started) && making->state == Making::pending) making->state = Making::failed;

    SetTimer(window, creationTimer, creationLimitMs, nullptr);
    MSG m;
    while (making->state == Making::pending && !ui.closing) {
        if (GetMessageW(&m, nullptr, 0, 0) <= 0) {
            ui.closing = true;
            break;
        }
        if (m.hwnd == window && m.message == WM_TIMER && m.wParam == creationTimer) break;
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    KillTimer(window, creationTimer);
    if (making->state == Making::ready) return making->controller;
    making->abandoned = true;
    return nullptr;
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

WindowEnd runWindow(const WindowOptions & opt) {
    if (!haveDisplay) return WindowEnd::unavailable;
    // the runtime calls back on this thread through its single-threaded apartment
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(com)) return WindowEnd::unavailable;
    HWND window = makeWindow(opt);
    if (!window) return WindowEnd::unavailable;
    uiWindow = window;
    if (quitAsked) ui.closing = true;  // asked before the window could hear it

    wv::ICoreWebView2Controller * controller = ui.closing ? nullptr : makeWebView(window, opt);
    wv::ICoreWebView2 * view = nullptr;
    if (controller && FAILED(controller->get_CoreWebView2(&view))) view = nullptr;
    if (!view) {
        bool closed = ui.closing;
        if (controller) {
            controller->Close();
            controller->Release();
        }
        DestroyWindow(window);  // never shown; its WM_DESTROY posts no quit while the loop is not running
        return closed ? WindowEnd::closed : WindowEnd::unavailable;
    }

    wv::ICoreWebView2Settings * settings = nullptr;
    if (SUCCEEDED(view->get_Settings(&settings)) && settings) {
        settings->put_AreDefaultContextMenusEnabled(FALSE);
        settings->put_AreDevToolsEnabled(FALSE);
        settings->Release();
    }
    ui.controller = controller;
    ui.running = true;
    {
        std::lock_guard<std::mutex> lock(pickLock);
        mainWindow = window;
    }
    fitWebView();
    view->Navigate(wide(opt.url).c_str());
    view->Release();
    ShowWindow(window, SW_SHOWNORMAL);
    UpdateWindow(window);
    SetForegroundWindow(window);
    if (quitAsked) PostMessageW(window, WM_CLOSE, 0, 0);

    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    ui.running = false;
    return WindowEnd::closed;
}

void quitWindow() {
    quitAsked = true;
    if (HWND w = uiWindow.load()) PostMessageW(w, WM_CLOSE, 0, 0);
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
    if (!haveDisplay) return "";
    auto req = std::make_shared<PickRequest>();
    req->options = pick;
    {
        std::lock_guard<std::mutex> lock(pickLock);
        if (mainWindow && PostMessageW(mainWindow, pickMessage, 0, 0)) picks.push_back(req);
        else req = nullptr;
    }
    if (!req) return showOpenDialog(pick, nullptr);  // no window of our own: a dialog without an owner
    std::unique_lock<std::mutex> lock(req->mutex);
    req->answered.wait(lock, [&] { return req->done; });
    return req->result;
}

}  // namespace platform
