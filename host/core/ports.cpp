// Port choice and bind checks, made by the platform layer; nothing here keeps a socket open.
#include "ports.h"

#include "platform.h"

namespace cuvara {

int bindError(const std::string & ipv4, int port) { return platform::bindError(ipv4, port); }

int freePort() { return platform::freeLoopbackPort(); }

}  // namespace cuvara
