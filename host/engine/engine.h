// What other parts of the host may ask of the engine launcher: which bottle the running server serves,
// and unloading it. Everything else about the engine (load, status, chat, bench) stays inside host/engine.
#pragma once

#include <string>

#include "rpc.h"

namespace cuvara {

// The absolute path of the bottle a glass serves or is loading (the first glass: the open bottle); "" when
// idle.
std::string loadedModelPath(int glass = 1);

// Stops a glass's server exactly as "cuvara.unload" does (the idle engine event included).
void unloadEngine(int glass = 1);

// The bottle at `from` (absolute) was renamed to `to`: in each glass that serves or is loading it, the state
// names the new path from now on and the engine event tells the pages so. Other states are left alone.
void followRename(const std::string & from, const std::string & to);

// The engine's rows of the method table (load, unload, log, status, chat, stop, bench, benchHistory), and
// its shutdown step: both glasses' servers are stopped before the host ends.
void registerEngineMethods(MethodTable & table);

}  // namespace cuvara
