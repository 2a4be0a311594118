// The local HTTP server: "/api/call", "/api/events" and the embedded ui/ tree, on 127.0.0.1 at a port the
// OS picks. Every request runs on a task (thread) of its own, so a stream that never ends or a call that
// blocks for minutes never keeps another request waiting. It sends no CORS headers.
#pragma once

#include <string>

#include "rpc.h"

namespace cuvara {

struct Served {
    std::string address;  // "http://127.0.0.1:PORT/apps/cuvara/index.html?t=TOKEN"
    int port = 0;
    std::string error;    // set when the server could not listen
};

// Takes the filled method table (never changed afterwards) and starts serving in the background.
Served serve(MethodTable table);

}  // namespace cuvara
