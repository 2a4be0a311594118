// Included before <httplib.h> by the code that runs the HTTP server. Where cpp-httplib is compiled from its
// whole header (Windows), its unqualified accept call finds this function in its own namespace before the
// system's, so the platform layer learns every accepted socket and acceptedSocket can find it. Where the
// library is linked ready-built (Linux), nothing calls it and acceptedSocket looks the socket up itself.
// Every file that runs an httplib::Server includes it, so that the library's inline server code is the same
// wherever it is compiled.
#pragma once

#include "platform.h"

namespace httplib {
platform::Socket accept(platform::Socket listener, void * address, void * addressLength);
}
