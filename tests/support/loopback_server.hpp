#pragma once

// A real HTTP server on 127.0.0.1 with an ephemeral port, for tests that talk to a service.
// Routes are set through the callback before the server starts listening on its own thread;
// the destructor stops it and joins the thread.

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <vector>
#include <string>
#include <thread>

namespace quillmere::testing {

class LoopbackServer {
 public:
  explicit LoopbackServer(const std::function<void(httplib::Server&)>& routes) {
    // One request per connection: an idle kept-alive connection would hold up stop() for the
    // whole keep-alive time. The one request may take a while to arrive on a busy machine (with no
    // time at all, a request that came a few milliseconds after the connection got an empty
    // reply).
    server_.set_keep_alive_max_count(1);
    server_.set_keep_alive_timeout(2);
    routes(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ < 0) {
      std::fprintf(stderr, "loopback server: could not bind a port on 127.0.0.1\n");
      std::abort();
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackServer() {
    server_.stop();
    thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int Port() const { return port_; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  httplib::Server& Server() { return server_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A loopback service that records every request and answers each with the function set last
// (by default 200 with an empty body).
class RecordingServer {
 public:
  struct Seen {
    std::string method;
    std::string path;
    std::string target;  // path and query as sent
    std::string body;
    httplib::Headers headers;
    httplib::Params params;
    std::string Header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? std::string() : it->second;
    }
    bool HasHeader(const std::string& name) const { return headers.count(name) > 0; }
  };
  using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;

  RecordingServer()
      : server_([this](httplib::Server& s) {
          auto handle = [this](const httplib::Request& req, httplib::Response& res) {
            Answer answer;
            {
              std::lock_guard lock(mu_);
              seen_.push_back({req.method, req.path, req.target, req.body, req.headers, req.params});
              answer = answer_;
            }
            if (answer) answer(req, res);
          };
          s.Get(".*", handle);
          s.Post(".*", handle);
        }) {}

  void Reply(Answer answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  // Answers every request with this status and body.
  void Reply(int status, std::string body, std::string type = "application/json") {
    Reply([status, body = std::move(body), type = std::move(type)](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, type);
    });
  }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::size_t Count() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }
  Seen Last() {
    std::lock_guard lock(mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }
  std::string Base() const { return server_.Base(); }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
  Answer answer_;
  LoopbackServer server_;  // last: stopped first, while the members above still exist
};

// A listening socket that never accepts: the connection completes, the request is sent, and
// no answer ever comes.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port on which nothing listens.
inline int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace quillmere::testing
