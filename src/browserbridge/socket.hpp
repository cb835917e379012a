#pragma once

// The few socket operations the bridge's transport needs beyond cpp-httplib: waiting with a
// deadline, non-blocking reads and writes, socket options, and noticing a peer that went away.
// Internal to the browser bridge.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <span>
#include <vector>

namespace quillmere::browserbridge::net {

using Socket = socket_t;
using Clock = std::chrono::steady_clock;

// Waits until the socket can be read (or written). 1: ready; 0: the deadline passed; -1: failure.
int Wait(Socket sock, bool write, Clock::time_point deadline);

// A non-blocking read or write: the bytes moved, 0 at the end of the stream (reads), kWouldBlock
// when nothing can move now, -1 on failure.
inline constexpr long kWouldBlock = -2;
long Receive(Socket sock, char* data, std::size_t size);
long Send(Socket sock, const char* data, std::size_t size);

void SetNoDelay(Socket sock);
// Allows a quick rebind after a restart without letting a second program share the port.
void SetReuseAddress(Socket sock);
// Sets the listening socket's queue of connections not yet accepted.
void SetBacklog(Socket sock, int backlog);
// Ends both directions: a thread waiting on the socket wakes up at once.
void Shutdown(Socket sock);
void Close(Socket sock);

// Waits up to timeout for any of the peers to close their side; gone[i] tells for socks[i].
void PeersGone(std::span<const Socket> socks, std::chrono::milliseconds timeout, std::vector<bool>& gone);

}  // namespace quillmere::browserbridge::net
