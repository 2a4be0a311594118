// A stand-in for the web view runtime's library, to provoke the failures the window must survive and that a
// real runtime never shows on demand (and Wine has none at all). What it does is read from CUVARA_TEST_WEBVIEW:
//   refuse       the entry point itself fails
//   error        the environment is reported failed, later, on the caller's thread
//   silent       nothing is ever reported
//   controller   an environment is made, and it reports the controller failed
// Each step it is asked for is appended as a line to the file CUVARA_TEST_WEBVIEW_LOG names ("entry" and the
// user data folder, "controller" and the title of the window it is given), so a test sees how far the host got.
// Built a second time with CUVARA_STANDIN_NO_ENTRY: a library without the entry point.
#include <windows.h>

#include <cstdio>
#include <string>

#include "windows/webview2.h"

namespace wv = platform::win::webview2;

namespace {

std::string mode() {
    char value[64] = {};
    DWORD n = GetEnvironmentVariableA("CUVARA_TEST_WEBVIEW", value, sizeof value);
    return n > 0 && n < sizeof value ? value : "";
}

void note(const std::wstring & line) {
    wchar_t path[MAX_PATH] = {};
    DWORD n = GetEnvironmentVariableW(L"CUVARA_TEST_WEBVIEW_LOG", path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return;
    if (FILE * f = _wfopen(path, L"ab")) {
        std::wstring text = line + L"\n";
        int bytes = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), int(text.size()), nullptr, 0, nullptr, nullptr);
        std::string out(size_t(bytes), '\0');
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), int(text.size()), out.data(), bytes, nullptr, nullptr);
        fwrite(out.data(), 1, out.size(), f);
        fclose(f);
    }
}

wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler * environmentWaiting = nullptr;
wv::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler * controllerWaiting = nullptr;

// An environment that cannot make a controller.
struct RefusingEnvironment final : wv::ICoreWebView2Environment {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void ** out) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, wv::iidEnvironment)) {
            *out = this;
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }   // static: lives as long as the library
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, wv::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler * handler) override {
        wchar_t title[256] = {};
        GetWindowTextW(parent, title, 256);
        note(std::wstring(L"controller ") + title + (IsWindowVisible(parent) ? L" shown" : L" hidden"));
        handler->AddRef();
        controllerWaiting = handler;
        SetTimer(nullptr, 0, 50, +[](HWND, UINT, UINT_PTR timer, DWORD) {
            KillTimer(nullptr, timer);
            if (auto * h = controllerWaiting) {
                controllerWaiting = nullptr;
                h->Invoke(E_FAIL, nullptr);
                h->Release();
            }
        });
        return S_OK;
    }
} environment;

// Reports on the caller's thread from its message loop, as the runtime does.
[[maybe_unused]] void reportLater() {
    SetTimer(nullptr, 0, 50, +[](HWND, UINT, UINT_PTR timer, DWORD) {
        KillTimer(nullptr, timer);
        auto * h = environmentWaiting;
        environmentWaiting = nullptr;
        if (!h) return;
        if (mode() == "controller") h->Invoke(S_OK, &environment);
        else h->Invoke(E_FAIL, nullptr);
        h->Release();
    });
}

}  // namespace

#ifndef CUVARA_STANDIN_NO_ENTRY
extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool, int, LPCWSTR userDataFolder, IUnknown *,
    wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler * handler) {
    note(std::wstring(L"entry ") + (userDataFolder ? userDataFolder : L"(none)"));
    std::string m = mode();
    if (m == "refuse" || !handler) return E_FAIL;
    handler->AddRef();
    environmentWaiting = handler;  // kept: "silent" never answers
    if (m != "silent") reportLater();
    return S_OK;
}
#else
extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE SomethingElse() { return E_NOTIMPL; }
#endif
