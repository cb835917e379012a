#pragma once

// A client of the program's browser bridge that speaks as the extension does: it opens a session
// by checking the bridge's proof of the pairing key, signs each request, and checks the proof of
// each answer (a test fails when one is missing).

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/cancel.hpp"
#include "base/http.hpp"
#include "browserbridge/proof.hpp"

namespace quillmere::testing {

class BridgeClient {
 public:
  BridgeClient(std::uint16_t port, const std::string& keyHex) : port_(port), key_(keyHex) {}

  // Sends one request; an empty response when the bridge could not be reached.
  base::HttpResponse Send(const std::string& method, const std::string& target, const std::string& body = {}) {
    if (!session_) {
      auto key = browserbridge::proof::KeyFromHex(key_);
      EXPECT_TRUE(key) << "not a pairing key: " << key_;
      if (!key) return {};
      session_.emplace(*key);
      base::HttpRequest hello;
      hello.method = "POST";
      hello.url = url("/hello");
      hello.body = session_->HelloBody();
      auto opened = http_.Do(base::CancelToken(), hello, [](long) { return std::size_t{1} << 16; });
      EXPECT_TRUE(opened && opened->status == 200 && session_->Accept(opened->body)) << "the bridge proved nothing";
    }
    base::HttpRequest request;
    request.method = method;
    request.url = url(target);
    std::uint64_t counter = 0;
    for (auto& field : session_->Sign(method, target, body, &counter)) request.headers.push_back(std::move(field));
    if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
    request.body = body;
    auto reply = http_.Do(base::CancelToken(), request, [](long) { return std::size_t{1} << 20; });
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().message);
    if (!reply) return {};
    const auto mac = reply->Header(browserbridge::proof::kMacHeader);
    EXPECT_TRUE(mac && session_->Verify(counter, static_cast<int>(reply->status), reply->body, *mac))
        << "an answer without the bridge's proof: " << reply->status << " " << reply->body;
    return *reply;
  }

 private:
  std::string url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port_) + target; }

  std::uint16_t port_;
  std::string key_;
  base::HttpClient http_{{.timeout = std::chrono::seconds(10)}};
  std::optional<browserbridge::proof::ClientSession> session_;
};

}  // namespace quillmere::testing
