#pragma once

// A real HTTP server on 127.0.0.1 with an ephemeral port, for tests that talk to a service.
// Routes are set through the callback before the server starts listening on its own thread;
// the destructor stops it and joins the thread.

#include <httplib.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace quillmere::testing {

class LoopbackServer {
 public:
  explicit LoopbackServer(const std::function<void(httplib::Server&)>& routes) {
    // An idle kept-alive connection holds up stop() for the whole keep-alive time; close
    // idle connections almost at once so that each test ends promptly.
    server_.set_keep_alive_timeout(0);
    routes(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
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

}  // namespace quillmere::testing
