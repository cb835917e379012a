#pragma once

// A chat-completions endpoint for the loop's tests: it answers "T(<text>)" for the last user
// message, can hold every answer until released, and can fail with 500.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "support/loopback_server.hpp"

namespace quillmere::testing {

// A chat-completions reply whose message is content.
inline std::string ChatReply(const std::string& content) {
  return nlohmann::json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump();
}

class ChatServer {
 public:
  ChatServer() {
    server.Reply([this](const httplib::Request& req, httplib::Response& res) {
      {
        std::unique_lock lock(mu_);
        released_.wait_for(lock, std::chrono::seconds(20), [this] { return !holding_; });
      }
      if (failing.load()) {
        res.status = 500;
        res.set_content("overloaded", "text/plain");
        return;
      }
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      std::string text = body.is_discarded() ? "" : body["messages"].back()["content"].get<std::string>();
      res.status = 200;
      res.set_content(ChatReply("T(" + text + ")"), "application/json");
    });
  }
  ~ChatServer() { Release(); }
  ChatServer(const ChatServer&) = delete;
  ChatServer& operator=(const ChatServer&) = delete;

  // Answers wait until Release.
  void Hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      holding_ = false;
    }
    released_.notify_all();
  }
  // Whether some request asked to translate text.
  bool Asked(const std::string& text) {
    for (const auto& r : server.Requests()) {
      if (r.body.find(text) != std::string::npos) return true;
    }
    return false;
  }

  RecordingServer server;
  std::atomic<bool> failing{false};  // answer 500 instead

 private:
  std::mutex mu_;
  std::condition_variable released_;
  bool holding_ = false;
};

}  // namespace quillmere::testing
