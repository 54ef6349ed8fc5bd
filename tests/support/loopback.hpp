#pragma once
// Plain TCP sockets on 127.0.0.1 for tests that play a server or relay.
#include <cstdint>

namespace testsupport {

// A socket (close-on-exec) listening on a free port of 127.0.0.1; `port`
// receives that port. Throws std::runtime_error when it cannot listen.
int ListenLoopback(std::uint16_t& port, int backlog = 16);

// A socket (close-on-exec) connected to 127.0.0.1:port, or -1.
int ConnectLoopback(std::uint16_t port);

}  // namespace testsupport
