// What other parts of the host may ask of the engine launcher: which bottle the running server serves,
// and unloading it. Everything else about the engine (load, status, chat, bench) stays inside host/engine.
#pragma once

#include <string>

#include "rpc.h"

namespace cuvara {

// The absolute path of the bottle the engine serves or is loading; "" when idle.
std::string loadedModelPath();

// Stops the engine server exactly as "cuvara.unload" does (the idle engine event included).
void unloadEngine();

// The engine's rows of the method table (load, unload, log, status, chat, stop, bench, benchHistory), and
// its shutdown step: the server is stopped before the host ends.
void registerEngineMethods(MethodTable & table);

}  // namespace cuvara
