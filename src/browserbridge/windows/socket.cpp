// The Winsock form of the bridge's socket operations. Listening is for the loopback interface
// only. Errors are given as the C library's numbers where one has the same meaning, so that the
// texts match those of the other systems.

#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <map>
#include <vector>

#include "browserbridge/socket.hpp"

namespace quillmere::browserbridge::net {
namespace {

int startWinsock() {
  static const int started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return started;
}

int errnoOf(int wsa) {
  switch (wsa) {
    case WSAEADDRINUSE: return EADDRINUSE;
    case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
    case WSAEACCES: return EACCES;
    case WSAEAFNOSUPPORT: return EAFNOSUPPORT;
    case WSAEMFILE: return EMFILE;
    case WSAENOBUFS: return ENOBUFS;
    case WSAEINVAL: return EINVAL;
    default: return wsa;
  }
}

bool isLoopback(const sockaddr* addr) {
  if (addr->sa_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr) >> 24) == 127;
  }
  if (addr->sa_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a) != 0;
  }
  return false;
}

// A listening socket cannot be shut down on Windows, and shutdown() does not wake a thread
// waiting for connections. Shutdown remembers the listener instead and wakes the wait with a
// connection of its own to it; Accept looks for its listener here whenever it wakes.
std::mutex shutMu;
std::map<Socket, SOCKET>& shutListeners() {
  static std::map<Socket, SOCKET> listeners;  // listener -> the connection that woke it
  return listeners;
}
bool isShut(Socket sock) {
  std::lock_guard lock(shutMu);
  return shutListeners().count(sock) != 0;
}

// A connection to the listener's own address, started without waiting for it; INVALID_SOCKET
// when it could not be started.
SOCKET wake(Socket listener) {
  sockaddr_storage addr{};
  int len = sizeof addr;
  if (getsockname(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return INVALID_SOCKET;
  const SOCKET sock = WSASocketW(addr.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (sock == INVALID_SOCKET) return sock;
  u_long nonBlocking = 1;
  if (ioctlsocket(sock, static_cast<long>(FIONBIO), &nonBlocking) != 0 ||
      (connect(sock, reinterpret_cast<const sockaddr*>(&addr), len) != 0 && WSAGetLastError() != WSAEWOULDBLOCK)) {
    closesocket(sock);
    return INVALID_SOCKET;
  }
  return sock;
}

int timeoutMs(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

int clampSize(std::size_t size) { return size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size); }

}  // namespace

std::expected<Socket, int> Listen(const std::string& host, std::uint16_t port, int backlog) {
  if (const int failed = startWinsock(); failed != 0) return std::unexpected(errnoOf(failed));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return std::unexpected(0);
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
  int err = 0;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (!isLoopback(a->ai_addr)) continue;
    const SOCKET sock = WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (sock == INVALID_SOCKET) {
      err = errnoOf(WSAGetLastError());
      continue;
    }
    // No socket option: by default Windows refuses a second program the port while it listens,
    // and lets a restarted program bind it although old connections wait out their close.
    // (SO_REUSEADDR would let another program share the port; SO_EXCLUSIVEADDRUSE would keep the
    // port from a restart until the accepted connections are completely gone.)
    if (bind(sock, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0 && listen(sock, backlog) == 0) {
      return static_cast<Socket>(sock);
    }
    err = errnoOf(WSAGetLastError());
    closesocket(sock);
  }
  return std::unexpected(err);
}

std::uint16_t LocalPort(Socket sock) {
  sockaddr_storage addr{};
  int len = sizeof addr;
  if (getsockname(static_cast<SOCKET>(sock), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

long Accept(Socket listener, Socket& accepted) {
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(listener);
  p.events = POLLRDNORM;
  const int n = isShut(listener) ? 0 : WSAPoll(&p, 1, -1);
  if (isShut(listener) || n < 0 || (p.revents & POLLNVAL) != 0) return -1;
  const SOCKET sock = accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  if (sock != INVALID_SOCKET) {
    // The connection's reads and writes never block; waiting is Wait's.
    u_long nonBlocking = 1;
    if (ioctlsocket(sock, static_cast<long>(FIONBIO), &nonBlocking) != 0) {
      closesocket(sock);
      return kWouldBlock;
    }
    accepted = static_cast<Socket>(sock);
    return 1;
  }
  switch (WSAGetLastError()) {
    case WSAEINTR:
    case WSAECONNRESET:
    case WSAEWOULDBLOCK:
    case WSAEMFILE:
    case WSAENOBUFS:
      return kWouldBlock;
    default:
      return -1;
  }
}

int Wait(Socket sock, bool write, Clock::time_point deadline) {
  for (;;) {
    const int timeout = timeoutMs(deadline);
    WSAPOLLFD p{};
    p.fd = static_cast<SOCKET>(sock);
    p.events = write ? POLLWRNORM : POLLRDNORM;
    const int n = WSAPoll(&p, 1, timeout);
    if (n < 0) return -1;
    if (n == 0) {
      if (timeout == 0 || Clock::now() >= deadline) return 0;
      continue;
    }
    // A hang-up or an error counts as ready: the read or write that follows reports it.
    return 1;
  }
}

long Receive(Socket sock, char* data, std::size_t size) {
  const int n = recv(static_cast<SOCKET>(sock), data, clampSize(size), 0);
  if (n >= 0) return n;
  return WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : -1;
}

long Send(Socket sock, const char* data, std::size_t size) {
  const int n = send(static_cast<SOCKET>(sock), data, clampSize(size), 0);
  if (n >= 0) return n;
  return WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : -1;
}

void SetNoDelay(Socket sock) {
  BOOL yes = TRUE;
  setsockopt(static_cast<SOCKET>(sock), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
}

void Shutdown(Socket sock) {
  if (shutdown(static_cast<SOCKET>(sock), SD_BOTH) == 0 || WSAGetLastError() != WSAENOTCONN) return;
  // Not connected: a listening socket (or one never connected, which nobody waits on). A wake-up
  // that could not be started is tried again by the next call.
  std::lock_guard lock(shutMu);
  auto [it, added] = shutListeners().try_emplace(sock, INVALID_SOCKET);
  if (added || it->second == INVALID_SOCKET) it->second = wake(sock);
}

void Close(Socket sock) {
  SOCKET waker = INVALID_SOCKET;
  {
    std::lock_guard lock(shutMu);
    if (auto it = shutListeners().find(sock); it != shutListeners().end()) {
      waker = it->second;
      shutListeners().erase(it);
    }
  }
  if (waker != INVALID_SOCKET) closesocket(waker);
  closesocket(static_cast<SOCKET>(sock));
}

// A peer that closed its side makes its socket readable with nothing to read. A socket that
// still holds unread data cannot tell and counts as present; it is left out of the rest of the
// wait so that the data does not end the wait at once.
void PeersGone(std::span<const Socket> socks, std::chrono::milliseconds timeout, std::vector<bool>& gone) {
  gone.assign(socks.size(), false);
  std::vector<std::size_t> index(socks.size());
  std::vector<WSAPOLLFD> fds;
  for (std::size_t i = 0; i < socks.size(); ++i) {
    fds.push_back(WSAPOLLFD{static_cast<SOCKET>(socks[i]), POLLRDNORM, 0});
    index[fds.size() - 1] = i;
  }
  const auto deadline = Clock::now() + timeout;
  while (!fds.empty()) {
    const int n = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeoutMs(deadline));
    if (n <= 0) return;
    bool any = false;
    std::vector<WSAPOLLFD> quiet;
    std::vector<std::size_t> quietIndex;
    for (std::size_t k = 0; k < fds.size(); ++k) {
      const short events = fds[k].revents;
      if (events == 0) {
        quiet.push_back(WSAPOLLFD{fds[k].fd, POLLRDNORM, 0});
        quietIndex.push_back(index[k]);
        continue;
      }
      bool ended = (events & (POLLHUP | POLLERR | POLLNVAL)) != 0;
      if (!ended) {
        char byte = 0;
        const int peeked = recv(fds[k].fd, &byte, 1, MSG_PEEK);
        ended = peeked == 0 || (peeked < 0 && WSAGetLastError() != WSAEWOULDBLOCK);
      }
      if (ended) {
        gone[index[k]] = true;
        any = true;
      }
    }
    if (any || Clock::now() >= deadline) return;
    fds = std::move(quiet);
    std::copy(quietIndex.begin(), quietIndex.end(), index.begin());
  }
}

}  // namespace quillmere::browserbridge::net
