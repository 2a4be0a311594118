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

// The bottle at `from` (absolute) was renamed to `to`: when the engine serves or is loading it, its state
// names the new path from now on and the engine event tells the pages so. Other states are left alone.
void followRename(const std::string & from, const std::string & to);

// The engine's rows of the method table (load, unload, log, status, chat, stop, bench, benchHistory), and
// its shutdown step: the server is stopped before the host ends.
void registerEngineMethods(MethodTable & table);

}  // namespace cuvara
