// The POSIX form of the bridge's socket operations.

#include "browserbridge/socket.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace quillmere::browserbridge::net {
namespace {

int timeoutMs(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

}  // namespace

std::expected<Socket, int> Listen(const std::string& host, std::uint16_t port, int backlog) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    return std::unexpected(0);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  int err = 0;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int sock = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (sock < 0) {
      err = errno;
      continue;
    }
    // Lets a restarted program bind at once while the old connections linger; on Linux it does
    // not let a second program bind a port that is listening.
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(sock, a->ai_addr, a->ai_addrlen) == 0 && ::listen(sock, backlog) == 0) return sock;
    err = errno;
    ::close(sock);
  }
  return std::unexpected(err);
}

std::uint16_t LocalPort(Socket sock) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

long Accept(Socket listener, Socket& accepted) {
  const int sock = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (sock >= 0) {
    accepted = sock;
    return 1;
  }
  switch (errno) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENOBUFS:
    case ENOMEM:
    case EMFILE:
    case ENFILE:
      return kWouldBlock;
    default:
      return -1;
  }
}

int Wait(Socket sock, bool write, Clock::time_point deadline) {
  for (;;) {
    const int timeout = timeoutMs(deadline);
    pollfd p{};
    p.fd = sock;
    p.events = write ? POLLOUT : POLLIN;
    const int n = ::poll(&p, 1, timeout);
    if (n < 0 && errno == EINTR) continue;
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
  for (;;) {
    const ssize_t n = ::recv(sock, data, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
    return -1;
  }
}

long Send(Socket sock, const char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::send(sock, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
    return -1;
  }
}

void SetNoDelay(Socket sock) {
  int yes = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

void Shutdown(Socket sock) { ::shutdown(sock, SHUT_RDWR); }

void Close(Socket sock) { ::close(sock); }

void PeersGone(std::span<const Socket> socks, std::chrono::milliseconds timeout, std::vector<bool>& gone) {
  std::vector<pollfd> fds(socks.size());
  for (std::size_t i = 0; i < socks.size(); ++i) {
    fds[i].fd = socks[i];
    fds[i].events = POLLRDHUP;
  }
  gone.assign(socks.size(), false);
  const int n = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), static_cast<int>(timeout.count()));
  if (n <= 0) return;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    gone[i] = (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }
}

}  // namespace quillmere::browserbridge::net
