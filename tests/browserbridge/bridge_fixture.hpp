#pragma once

// The bridge server behind its real transport on 127.0.0.1 (an ephemeral port), with callbacks
// that stand in for the application: switches the test sets, a work version that Start raises,
// a translator the test can hold, and a record of every callback.

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "browserbridge/proof.hpp"
#include "browserbridge/server.hpp"
#include "localize/localize.hpp"

namespace quillmere::browserbridge::testing {

inline const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline const std::string kExtension = "chrome-extension://abcdefghijklmnopabcdefghijklmnop";
inline const std::string kSite = "https://example.com";

// A translator that blocks until the test lets it go.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until opened or the token ends.
  void Pass(const base::CancelToken& token) {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    while (!open_ && !token.Done()) cv_.wait_for(lock, std::chrono::milliseconds(5));
  }
  // Waits until n calls have arrived.
  bool Arrived(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// The "/hello" request that opens session, as sent to a server on port.
inline HttpRequest HelloRequest(proof::ClientSession& session, std::uint16_t port = kPort) {
  HttpRequest hello;
  hello.method = "POST";
  hello.target = hello.path = "/hello";
  hello.port = port;
  hello.headers.emplace("Host", "127.0.0.1:" + std::to_string(port));
  hello.body = session.HelloBody();
  return hello;
}

// A session opened with server directly, without its transport; not open when the server did
// not prove the pairing key.
inline proof::ClientSession OpenDirect(Server& server, std::uint16_t port = kPort) {
  proof::ClientSession session(*proof::KeyFromHex(kKey));
  const HttpRequest hello = HelloRequest(session, port);
  session.Accept(server.ServeHTTP(hello).body);
  return session;
}

class BridgeTest : public ::testing::Test {
 protected:
  explicit BridgeTest(Limits limits = {}) : limits_(limits) {}

  void SetUp() override {
    localize::Init();
    localize::SetLocale("en");
    server.Settings = [this](const std::string&) {
      std::lock_guard lock(mu);
      ++settingsCalls;
      return Settings{version, enabled, 700};
    };
    server.Start = [this] {
      std::lock_guard lock(mu);
      ++version;
      ++starts;
    };
    server.Clear = [this] {
      std::lock_guard lock(mu);
      ++clears;
    };
    server.Translate = [this](const base::CancelToken& token,
                              const std::string& text) -> std::expected<std::string, translate::Error> {
      std::function<std::expected<std::string, translate::Error>(const base::CancelToken&,
                                                                 const std::string&)>
          fn;
      {
        std::lock_guard lock(mu);
        fn = translator;
      }
      if (fn) return fn(token, text);
      return "[" + text + "]";
    };
    server.Result = [this](const Request& r, const std::string& translation) {
      std::lock_guard lock(mu);
      results.push_back({r, translation});
    };
    server.Failure = [this](const Request& r, const translate::Error& e) {
      std::lock_guard lock(mu);
      failures.push_back({r, e.Text()});
    };
    server.Diagnostic = [] { return nlohmann::ordered_json{{"bridge", "ok"}}; };
    auto listening = Listen(server, "127.0.0.1", 0, limits_);
    ASSERT_TRUE(listening) << listening.error();
    listener = std::move(*listening);
  }

  void TearDown() override {
    if (listener) listener->Close();
  }

  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", listener->Port());
    c.set_read_timeout(std::chrono::seconds(20));
    c.set_tcp_nodelay(true);
    // The target goes out as given: its proof covers it byte for byte.
    c.set_url_encode(false);
    return c;
  }

  // Opens a session with the bridge as the extension does, proving key (the pairing key unless
  // given). False when the bridge did not prove that it holds the same key.
  bool OpenSession(const std::string& key = kKey) {
    auto bytes = proof::KeyFromHex(key);
    if (!bytes) return false;
    session_ = std::make_unique<proof::ClientSession>(*bytes);
    auto res = Client().Post("/hello", session_->HelloBody(), "application/json");
    return res && res->status == 200 && session_->Accept(res->body);
  }

  // The header fields that prove the next request of the fixture's session (opened on first
  // use), with extra fields added; counter receives the request's counter.
  httplib::Headers Signed(const std::string& method, const std::string& target, const std::string& body = "",
                          httplib::Headers extra = {}, std::uint64_t* counter = nullptr) {
    if (!session_ || !session_->Open()) {
      EXPECT_TRUE(OpenSession());
    }
    for (auto& [name, value] : session_->Sign(method, target, body, counter)) extra.emplace(name, value);
    return extra;
  }

  // Whether an answer carries the bridge's proof for the request with that counter.
  bool Proven(const httplib::Result& res, std::uint64_t counter) const {
    return res && session_ &&
           session_->Verify(counter, res->status, res->body, res->get_header_value(std::string(proof::kMacHeader)));
  }

  // The Host header line of a raw request, naming the bridge as the extension does.
  std::string HostLine() const { return "Host: 127.0.0.1:" + std::to_string(listener->Port()) + "\r\n"; }

  // The proof header lines of a raw request.
  std::string ProofLines(const std::string& method, const std::string& target, const std::string& body = "") {
    std::string lines;
    for (const auto& [name, value] : Signed(method, target, body)) lines += name + ": " + value + "\r\n";
    return lines;
  }

  // Raw requests as the extension sends them, each with its own proof. The port is the one the
  // fixture listens on.
  std::string SettingsRequest(std::uint16_t = 0) {
    const std::string target = "/settings?origin=https://example.com";
    return "GET " + target + " HTTP/1.1\r\n" + HostLine() + ProofLines("GET", target) + "\r\n";
  }
  std::string TranslateRequest(std::uint16_t, const std::string& body) {
    return "POST /translate HTTP/1.1\r\n" + HostLine() + ProofLines("POST", "/translate", body) +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  httplib::Result Get(const std::string& target, httplib::Headers extra = {}) {
    return Client().Get(target, Signed("GET", target, "", std::move(extra)));
  }
  httplib::Result Post(const std::string& path, const std::string& body, httplib::Headers extra = {}) {
    return Client().Post(path, Signed("POST", path, body, std::move(extra)), body, "application/json");
  }

  // A valid "/translate" body; change fields of the JSON before sending.
  static nlohmann::json TranslateBody(const std::string& client = "c1", std::uint64_t revision = 1,
                                      const std::string& id = "r1", const std::string& text = "Hello") {
    return {{"anchor", {{"x", 10}, {"y", 20}, {"width", 300}, {"height", 40}, {"caret", false}}},
            {"client", client},
            {"revision", revision},
            {"id", id},
            {"origin", kSite},
            {"text", text},
            {"full_text", "Hello there"},
            {"start", 0},
            {"end", 5},
            {"composing", false}};
  }

  httplib::Result Translate(const nlohmann::json& body) { return Post("/translate", body.dump()); }

  void SetEnabled(bool on) {
    std::lock_guard lock(mu);
    enabled = on;
  }
  void BumpVersion() {
    std::lock_guard lock(mu);
    ++version;
  }
  void SetTranslator(std::function<std::expected<std::string, translate::Error>(const base::CancelToken&,
                                                                                const std::string&)>
                         fn) {
    std::lock_guard lock(mu);
    translator = std::move(fn);
  }

  struct Delivered {
    Request request;
    std::string text;
  };

  Server server{kKey};
  std::unique_ptr<Listener> listener;

  std::mutex mu;
  std::uint64_t version = 7;
  bool enabled = true;
  int settingsCalls = 0;
  int starts = 0;
  int clears = 0;
  std::vector<Delivered> results;
  std::vector<Delivered> failures;
  std::function<std::expected<std::string, translate::Error>(const base::CancelToken&, const std::string&)>
      translator;

 private:
  Limits limits_;
  std::unique_ptr<proof::ClientSession> session_;
};

}  // namespace quillmere::browserbridge::testing
