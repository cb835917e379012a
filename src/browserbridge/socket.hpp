#pragma once

// The socket operations of the bridge's transport: a listening socket, accepting, waiting with a
// deadline, non-blocking reads and writes, socket options, and noticing a peer that went away.
// Internal to the browser bridge.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace quillmere::browserbridge::net {

#if defined(_WIN32)
using Socket = std::uintptr_t;
#else
using Socket = int;
#endif
using Clock = std::chrono::steady_clock;

// A socket bound to host:port (port 0 picks a free one) and listening with the given queue of
// connections not yet accepted; a second program cannot share the port, and a restart may bind
// it again at once. On failure, the system's error number (0 when host is no address).
std::expected<Socket, int> Listen(const std::string& host, std::uint16_t port, int backlog);
// The port a socket is bound to; 0 when unknown.
std::uint16_t LocalPort(Socket sock);

// Waits for the next connection. A failure that passes (the peer gave up, a signal, no free
// descriptor for a moment) is kWouldBlock; a listening socket that was shut down or closed is -1.
inline constexpr long kWouldBlock = -2;
long Accept(Socket listener, Socket& accepted);

// Waits until the socket can be read (or written). 1: ready; 0: the deadline passed; -1: failure.
int Wait(Socket sock, bool write, Clock::time_point deadline);

// A non-blocking read or write: the bytes moved, 0 at the end of the stream (reads), kWouldBlock
// when nothing can move now, -1 on failure.
long Receive(Socket sock, char* data, std::size_t size);
long Send(Socket sock, const char* data, std::size_t size);

void SetNoDelay(Socket sock);
// Ends both directions: a thread waiting on the socket (or accepting on it) wakes up at once.
void Shutdown(Socket sock);
void Close(Socket sock);

// Waits up to timeout for any of the peers to close their side; gone[i] tells for socks[i].
void PeersGone(std::span<const Socket> socks, std::chrono::milliseconds timeout, std::vector<bool>& gone);

}  // namespace quillmere::browserbridge::net
