// The Windows host process: quit requests from the console (Ctrl+C, Ctrl+Break, the console closing) and from
// the session's end reach waitForQuit through one event; winsock is started once for the whole program.
#include "platform.h"

#include <winsock2.h>
#include <windows.h>

namespace platform {

const char * const systemName = "windows";

namespace {

HANDLE quitEvent = nullptr;  // manual-reset: set once, seen by every later wait

BOOL WINAPI onConsoleEvent(DWORD kind) {
    if (quitEvent) SetEvent(quitEvent);
    // The system ends the process when this returns for these; give the shutdown steps their few seconds.
    if (kind == CTRL_CLOSE_EVENT || kind == CTRL_LOGOFF_EVENT || kind == CTRL_SHUTDOWN_EVENT) Sleep(5000);
    return TRUE;
}

}  // namespace

void prepareProcess() {
    quitEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);  // a peer that has gone is a failed send here, never a signal
}

void waitForQuit() {
    if (quitEvent) WaitForSingleObject(quitEvent, INFINITE);
    else Sleep(INFINITE);
}

}  // namespace platform
