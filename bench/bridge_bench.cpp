// The browser bridge under the extension's most frequent call: GET "/settings" proven in a session
// of its own (each request signed, each answer proven), from 32 kept-alive connections at once on
// loopback. Reports requests per second and the
// 50th and 99th percentile of the round trip as counters.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "browserbridge/proof.hpp"
#include "browserbridge/server.hpp"

namespace {

using namespace quillmere;
using Clock = std::chrono::steady_clock;

const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// One kept-alive connection that sends a fixed request and reads one answer at a time.
class KeptAlive {
 public:
  explicit KeptAlive(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    int yes = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  }
  ~KeptAlive() { ::close(fd_); }
  KeptAlive(const KeptAlive&) = delete;
  KeptAlive& operator=(const KeptAlive&) = delete;

  // One round trip; false when the answer is not a 200 with its whole body.
  bool RoundTrip(const std::string& request) {
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return false;
    buffer_.clear();
    std::size_t headerEnd = std::string::npos;
    std::size_t length = 0;
    char chunk[4096];
    for (;;) {
      if (headerEnd != std::string::npos && buffer_.size() >= headerEnd + 4 + length) break;
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
      if (headerEnd == std::string::npos) {
        headerEnd = buffer_.find("\r\n\r\n");
        if (headerEnd == std::string::npos) continue;
        const auto at = buffer_.find("Content-Length: ");
        if (at == std::string::npos || at > headerEnd) return false;
        length = std::strtoul(buffer_.c_str() + at + 16, nullptr, 10);
      }
    }
    return buffer_.starts_with("HTTP/1.1 200");
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

void BM_SettingsFrom32KeptAliveConnections(benchmark::State& state) {
  constexpr int kConnections = 32;
  const auto span = std::chrono::seconds(3);
  browserbridge::Server server{kKey};
  server.Settings = [](const std::string&) { return browserbridge::Settings{42, true, 700}; };
  auto listener = browserbridge::Listen(server, "127.0.0.1", 0);
  if (!listener) {
    state.SkipWithError(listener.error().c_str());
    return;
  }
  const std::uint16_t port = (*listener)->Port();
  const std::string target = "/settings?origin=https%3A%2F%2Fexample.com";
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // A session for each connection, opened as the extension opens one.
  auto openSession = [&] {
    browserbridge::proof::ClientSession session(*browserbridge::proof::KeyFromHex(kKey));
    browserbridge::HttpRequest hello;
    hello.method = "POST";
    hello.target = hello.path = "/hello";
    hello.port = port;
    hello.headers.emplace("Host", "127.0.0.1:" + std::to_string(port));
    hello.body = session.HelloBody();
    if (!session.Accept(server.ServeHTTP(hello).body)) std::abort();
    return session;
  };
  // Each request carries its own counter and proof, as the extension's do.
  auto request = [&](browserbridge::proof::ClientSession& session) {
    std::string r = "GET " + target + " HTTP/1.1\r\n" + host;
    for (const auto& [name, value] : session.Sign("GET", target, "")) r += name + ": " + value + "\r\n";
    return r + "\r\n";
  };

  std::vector<double> all;
  std::size_t errors = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::vector<std::vector<double>> latencies(kConnections);
    std::vector<std::size_t> failed(kConnections, 0);
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < kConnections; ++i) {
      clients.emplace_back([&, i] {
        KeptAlive conn(port);
        auto session = openSession();
        auto& mine = latencies[static_cast<std::size_t>(i)];
        mine.reserve(100000);
        while (!go.load()) std::this_thread::yield();
        while (!stop.load(std::memory_order_relaxed)) {
          const auto t0 = Clock::now();
          if (!conn.RoundTrip(request(session))) {
            ++failed[static_cast<std::size_t>(i)];
            break;
          }
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
      });
    }
    const auto start = Clock::now();
    go.store(true);
    std::this_thread::sleep_for(span);
    stop.store(true);
    for (auto& c : clients) c.join();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    for (std::size_t i = 0; i < latencies.size(); ++i) {
      all.insert(all.end(), latencies[i].begin(), latencies[i].end());
      errors += failed[i];
    }
  }
  (*listener)->Close();
  std::sort(all.begin(), all.end());
  auto percentile = [&](double p) {
    return all.empty()
               ? 0.0
               : all[std::min(all.size() - 1, static_cast<std::size_t>(p * static_cast<double>(all.size())))];
  };
  state.counters["requests_per_s"] = static_cast<double>(all.size()) / seconds;
  state.counters["p50_ms"] = percentile(0.50);
  state.counters["p99_ms"] = percentile(0.99);
  state.counters["requests"] = static_cast<double>(all.size());
  state.counters["errors"] = static_cast<double>(errors);
}
BENCHMARK(BM_SettingsFrom32KeptAliveConnections)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
