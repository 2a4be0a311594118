// Loopback ports and binds: a free port for a child server to listen on, and a check that an address and
// port can be bound before a child that would fail quietly is started on them.
#pragma once

#include <string>

namespace cuvara {

// A TCP port on 127.0.0.1 that was free a moment ago; 0 on failure.
int freePort();
// Binds an IPv4 address and port once (a closed server's leftover connections do not count) and lets go:
// 0 when it could, else the errno value (EADDRINUSE when something holds the port).
int bindError(const std::string & ipv4, int port);

}  // namespace cuvara
