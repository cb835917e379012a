#include "base/http.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "support/fixtures.hpp"
#include "support/loopback_server.hpp"
#include "support/process.hpp"
#include "support/raw_socket.hpp"

namespace quillmere::base {
namespace {

using namespace std::chrono_literals;
using testing::ClosedPort;
using testing::LoopbackServer;
using testing::SilentServer;
using testing::ScopedEnv;
using testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

HttpRequest getRequest(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

const HttpClient& sharedClient() {
  static HttpClient client(HttpClient::Options{.timeout = 10s});
  return client;
}

TEST(Http, SendsMethodHeadersAndBodyAndReadsTheReply) {
  std::string seenMethod, seenBody, seenType, seenAuth, seenExpect;
  LoopbackServer server([&](httplib::Server& s) {
    s.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
      seenMethod = req.method;
      seenBody = req.body;
      seenType = req.get_header_value("Content-Type");
      seenAuth = req.get_header_value("Authorization");
      seenExpect = req.get_header_value("Expect");
      res.set_header("X-Answer", "42");
      res.set_content("{\"ok\":true}", "application/json");
    });
  });
  const std::string body(100000, 'x');  // large enough that libcurl would otherwise ask to continue
  HttpRequest request{.method = "POST",
                      .url = server.Base() + "/echo",
                      .headers = {{"Content-Type", "application/json"}, {"Authorization", "tok en"}},
                      .body = body};
  auto reply = sharedClient().Do(CancelToken(), request, BodyOf200(1 << 20));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "{\"ok\":true}");
  EXPECT_FALSE(reply->cut);
  EXPECT_EQ(reply->Header("x-answer"), "42");
  EXPECT_EQ(seenMethod, "POST");
  EXPECT_EQ(seenBody, body);
  EXPECT_EQ(seenType, "application/json");
  EXPECT_EQ(seenAuth, "tok en");
  EXPECT_EQ(seenExpect, "");
}

TEST(Http, ReadsTheBodyUpToItsLimitOnly) {
  LoopbackServer server([](httplib::Server& s) {
    s.Get("/ten", [](const httplib::Request&, httplib::Response& res) { res.set_content("0123456789", "text/plain"); });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
    s.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= 5000) {
          sink.done();
        } else {
          sink.write("0123456789", 10);
        }
        return true;
      });
    });
  });
  struct Case {
    std::string path;
    std::size_t limit;
    long status;
    std::string body;
    bool cut;
  } cases[] = {
      {"/ten", 10, 200, "0123456789", false},
      {"/ten", 9, 200, "012345678", true},
      {"/missing", 100, 404, "", false},  // only a 200 body is read
      {"/chunked", 5000, 200, std::string(), false},
      {"/chunked", 4999, 200, std::string(), true},
  };
  for (const auto& c : cases) {
    auto reply = sharedClient().Do(CancelToken(), getRequest(server.Base() + c.path), BodyOf200(c.limit));
    ASSERT_TRUE(reply) << c.path << ": " << reply.error().message;
    EXPECT_EQ(reply->status, c.status) << c.path;
    EXPECT_EQ(reply->cut, c.cut) << c.path << " limit " << c.limit;
    if (!c.body.empty()) {
      EXPECT_EQ(reply->body, c.body) << c.path;
    }
    if (c.path == "/chunked") {
      EXPECT_EQ(reply->body.size(), c.cut ? c.limit : 5000u);
    }
  }
}

// Makes the server hold every request unanswered until the holder is gone, so that a request
// the server has counted is known to be waiting for its reply.
class HoldRequests {
 public:
  explicit HoldRequests(testing::RecordingServer& server) {
    server.Reply([over = over_](const httplib::Request&, httplib::Response& res) {
      const auto limit = std::chrono::steady_clock::now() + 30s;
      while (!*over && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
      res.status = 503;
    });
  }
  ~HoldRequests() { *over_ = true; }
  HoldRequests(const HoldRequests&) = delete;
  HoldRequests& operator=(const HoldRequests&) = delete;

 private:
  std::shared_ptr<std::atomic<bool>> over_ = std::make_shared<std::atomic<bool>>(false);
};

// Polls until ready holds, for at most a generous time; whether it did.
bool eventually(const std::function<bool()>& ready) {
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= limit) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(Http, CancellingTheTokenEndsAWaitingRequestAtOnce) {
  testing::RecordingServer server;
  HoldRequests hold(server);
  CancelToken token;
  std::atomic<std::chrono::steady_clock::time_point> cancelledAt{};
  std::jthread canceller([&] {
    EXPECT_TRUE(eventually([&] { return server.Count() > 0; })) << "the request never reached the server";
    cancelledAt = std::chrono::steady_clock::now();
    token.Cancel();
  });
  auto reply = sharedClient().Do(token.Child(), getRequest(server.Base() + "/wait"), BodyOf200(100));
  const auto ended = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, HttpErrorKind::Canceled);
  EXPECT_EQ(server.Count(), 1u);
  // Well before the client's own limit of 10 seconds.
  EXPECT_LT(ended - cancelledAt.load(), 1s);

  // A token cancelled before the call sends nothing.
  auto again = sharedClient().Do(token, getRequest(server.Base() + "/wait"), BodyOf200(100));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, HttpErrorKind::Canceled);
  EXPECT_EQ(server.Count(), 1u);
}

TEST(Http, TimeLimitsEndARequestWithATimeout) {
  SilentServer silent;
  HttpClient quick(HttpClient::Options{.timeout = 300ms});
  auto start = std::chrono::steady_clock::now();
  auto reply = quick.Do(CancelToken(), getRequest(silent.Base()), BodyOf200(100));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, HttpErrorKind::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);

  // The token's deadline counts as well, even when the client has a longer limit.
  start = std::chrono::steady_clock::now();
  reply = sharedClient().Do(CancelToken().WithTimeout(200ms), getRequest(silent.Base()), BodyOf200(100));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, HttpErrorKind::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// A reply that sends its headers and then the body in pieces, pausing between them; a pause
// of stall ends only when the test is over.
void slowBody(httplib::Server& s, std::atomic<bool>& over, std::chrono::milliseconds pause, int pieces,
              bool stallAfterFirst) {
  s.Get("/slow", [&over, pause, pieces, stallAfterFirst](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Probe", req.get_header_value("X-Probe"));
    res.set_header("X-Encoding", req.get_header_value("Accept-Encoding"));
    res.set_chunked_content_provider("text/plain", [&over, pause, pieces, stallAfterFirst](
                                                       size_t offset, httplib::DataSink& sink) {
      if (offset > 0) {
        const auto until = std::chrono::steady_clock::now() + (stallAfterFirst ? 5000ms : pause);
        while (!over && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
      }
      if (over || offset >= static_cast<size_t>(pieces)) {
        sink.done();
      } else {
        sink.write("x", 1);
      }
      return true;
    });
  });
}

struct Release {
  std::atomic<bool>& over;
  ~Release() { over = true; }
};

TEST(Http, HeaderLimitBoundsOnlyTheWaitForTheHeaders) {
  SilentServer silent;
  HttpClient client(HttpClient::Options{.headerTimeout = 1s});
  auto reply = client.Do(CancelToken(), getRequest(silent.Base() + "/manifest"), BodyOf200(100));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, HttpErrorKind::Timeout);
  EXPECT_EQ(reply.error().cause, "timeout awaiting response headers");
  EXPECT_NE(reply.error().message.find(silent.Base()), std::string::npos);

  // A body that takes longer than the header limit still arrives whole.
  std::atomic<bool> over{false};
  LoopbackServer server([&](httplib::Server& s) { slowBody(s, over, 300ms, 5, false); });
  Release release{over};
  reply = client.Do(CancelToken(), getRequest(server.Base() + "/slow"), BodyOf200(100));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body, "xxxxx");
}

TEST(Http, IdleLimitEndsASilentTransferButNotASlowOne) {
  std::atomic<bool> over{false};
  LoopbackServer trickle([&](httplib::Server& s) { slowBody(s, over, 100ms, 6, false); });
  LoopbackServer stall([&](httplib::Server& s) { slowBody(s, over, 0ms, 6, true); });
  Release release{over};

  HttpRequest request = getRequest(trickle.Base() + "/slow");
  request.idleTimeout = 2s;
  request.acceptGzip = false;
  request.headers = {{"X-Probe", "1"}};
  auto reply = sharedClient().Do(CancelToken(), request, BodyOf200(100));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body, "xxxxxx");
  EXPECT_EQ(reply->Header("X-Probe"), "1");
  EXPECT_EQ(reply->Header("X-Encoding"), "");

  request.url = stall.Base() + "/slow";
  request.idleTimeout = 250ms;
  const auto start = std::chrono::steady_clock::now();
  reply = sharedClient().Do(CancelToken(), request, BodyOf200(100));
  ASSERT_FALSE(reply);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(reply.error().kind, HttpErrorKind::Stalled);
  EXPECT_EQ(reply.error().cause, "no data for 250ms");
  EXPECT_EQ(reply.error().message, "GET \"" + request.url + "\": no data for 250ms");
}

TEST(Http, BadAddressesAndRefusedConnectionsAreErrors) {
  struct Case {
    std::string url;
    HttpErrorKind kind;
  } cases[] = {
      {"not an address", HttpErrorKind::BadRequest},
      {"api.example.com/v1", HttpErrorKind::BadRequest},
      {"ftp://127.0.0.1/file", HttpErrorKind::BadRequest},
      {"gopher://127.0.0.1/file", HttpErrorKind::BadRequest},
      {"http://", HttpErrorKind::BadRequest},
      {"http://127.0.0.1:" + std::to_string(ClosedPort()) + "/", HttpErrorKind::Transport},
  };
  for (const auto& c : cases) {
    auto reply = sharedClient().Do(CancelToken(), getRequest(c.url), BodyOf200(100));
    ASSERT_FALSE(reply) << c.url;
    EXPECT_EQ(reply.error().kind, c.kind) << c.url << ": " << reply.error().message;
    EXPECT_NE(reply.error().message.find(c.url), std::string::npos) << reply.error().message;
    if (c.kind == HttpErrorKind::BadRequest && c.url != "http://") {
      EXPECT_THAT(reply.error().cause, HasSubstr("must begin with http:// or https://")) << c.url;
    }
  }
}

TEST(Http, ProxiesComeFromTheEnvironmentInEitherLetterCase) {
  std::string target;
  LoopbackServer proxy([&](httplib::Server& s) {
    s.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
      target = req.target;
      res.set_content("via proxy", "text/plain");
    });
  });
  for (const char* name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY"}) {
    ScopedEnv upper("HTTP_PROXY", std::nullopt), lower("http_proxy", std::nullopt), all("ALL_PROXY", std::nullopt);
    ScopedEnv set(name, proxy.Base());
    target.clear();
    auto reply = sharedClient().Do(CancelToken(), getRequest("http://translate.example.invalid/get?q=1"), BodyOf200(100));
    ASSERT_TRUE(reply) << name << ": " << reply.error().message;
    EXPECT_EQ(reply->body, "via proxy") << name;
    EXPECT_EQ(target, "http://translate.example.invalid/get?q=1") << name;
  }

  // Loopback addresses and NO_PROXY hosts go direct.
  ScopedEnv upper("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(ClosedPort()));
  auto direct = sharedClient().Do(CancelToken(), getRequest(proxy.Base() + "/direct"), BodyOf200(100));
  ASSERT_TRUE(direct) << direct.error().message;
  EXPECT_EQ(target, "/direct");
  ScopedEnv none("NO_PROXY", "example.invalid");
  auto skipped = sharedClient().Do(CancelToken(), getRequest("http://translate.example.invalid/"), BodyOf200(100));
  ASSERT_FALSE(skipped);  // not sent to the (dead) proxy, and the name does not resolve
  EXPECT_EQ(skipped.error().message.find("127.0.0.1"), std::string::npos) << skipped.error().message;
}

TEST(Http, RedirectsAreFollowedAndOnlyTheFinalReplyCounts) {
  LoopbackServer server([](httplib::Server& s) {
    s.Get("/old", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new"); });
    s.Get("/new", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Final", "yes");
      res.set_content("moved here", "text/plain");
    });
  });
  auto reply = sharedClient().Do(CancelToken(), getRequest(server.Base() + "/old"), BodyOf200(100));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "moved here");
  EXPECT_EQ(reply->Header("X-Final"), "yes");
  EXPECT_FALSE(reply->Header("Location"));
}

// The full path of a program on PATH, or empty.
std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const std::string_view dir = rest.substr(0, rest.find(':'));
    rest.remove_prefix(std::min(rest.size(), dir.size() + 1));
    const auto candidate = std::filesystem::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// Runs a program to its end; whether it succeeded.
bool run(const std::string& program, const std::vector<std::string>& args) {
  testing::Process process(program, args);
  const auto status = process.Wait(60s);
  EXPECT_EQ(status, 0) << program << ": " << process.Err();
  return status == 0;
}

// A TLS server on 127.0.0.1 with a self-signed certificate for host, made by the test; the
// certificate file is what a client must trust to reach it.
class TlsServer {
 public:
  TlsServer(const TempDir& dir, const std::string& host,
            const std::function<void(httplib::Server&)>& routes)
      : cert_((dir / "cert.pem").string()), key_((dir / "key.pem").string()) {
    const std::string openssl = onPath("openssl");
    if (openssl.empty() ||
        !run(openssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-days", "2", "-subj", "/CN=" + host, "-addext", "subjectAltName=DNS:" + host,
                       "-keyout", key_, "-out", cert_})) {
      return;
    }
    server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key_.c_str());
    if (!server_->is_valid()) return;
    routes(*server_);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  }
  ~TlsServer() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }
  bool Ready() const { return thread_.joinable(); }
  int Port() const { return port_; }
  const std::string& CertFile() const { return cert_; }

 private:
  std::string cert_, key_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
};

// An HTTP proxy on 127.0.0.1 for CONNECT requests. A tunnel goes to the loopback port given,
// whatever host was asked for; the other ways are those of a broken or unwilling proxy.
class ConnectProxy {
 public:
  enum class Way { Tunnel, AnswerAndClose, Refuse };

  ConnectProxy(Way way, int targetPort) : way_(way), target_(targetPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ConnectProxy() {
    over_ = true;
    thread_.join();
    ::close(listener_);
  }
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The first line of every request received.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  static bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void serve() {
    while (!over_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      handle(client);
      ::close(client);
    }
  }

  void handle(int client) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos && !over_) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(head.substr(0, head.find("\r\n")));
    }
    if (way_ == Way::Refuse) {
      sendAll(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    if (way_ == Way::AnswerAndClose) {
      sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
      return;
    }
    testing::RawConnection upstream(static_cast<std::uint16_t>(target_));
    if (!upstream.Connected()) return;
    sendAll(client, "HTTP/1.1 200 Connection established\r\nProxy-Agent: test\r\n\r\n");
    relay(client, upstream);
  }

  // Copies bytes both ways until one side closes.
  void relay(int client, testing::RawConnection& upstream) {
    char buf[16384];
    while (!over_) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0 || !upstream.Send(std::string_view(buf, static_cast<std::size_t>(n)))) return;
      }
      const std::string back = upstream.ReadAll(20ms);
      if (!back.empty() && !sendAll(client, back)) return;
      if (upstream.closed()) return;
    }
  }

  Way way_;
  int target_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> over_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// No proxy from the environment of the test run itself.
struct NoProxyEnv {
  ScopedEnv vars[8] = {{"HTTP_PROXY", std::nullopt},  {"http_proxy", std::nullopt},
                       {"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
                       {"ALL_PROXY", std::nullopt},   {"all_proxy", std::nullopt},
                       {"NO_PROXY", std::nullopt},    {"no_proxy", std::nullopt}};
};

TEST(Http, HttpsGoesThroughAConnectProxyAndOnlyTheServersReplyCounts) {
  const std::string host = "translate.example.invalid";
  TempDir dir;
  TlsServer tls(dir, host, [](httplib::Server& s) {
    s.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Served", "tls");
      res.set_content("secure hello", "text/plain");
    });
  });
  ASSERT_TRUE(tls.Ready());
  const HttpClient trusting(HttpClient::Options{.timeout = 10s, .caFile = tls.CertFile()});
  NoProxyEnv clean;

  struct Case {
    std::string name;
    ConnectProxy::Way way;
    const char* variable;
    const HttpClient& client;
    bool reaches;
  } cases[] = {
      {"tunnel through HTTPS_PROXY", ConnectProxy::Way::Tunnel, "HTTPS_PROXY", trusting, true},
      {"tunnel through ALL_PROXY", ConnectProxy::Way::Tunnel, "ALL_PROXY", trusting, true},
      {"server not trusted", ConnectProxy::Way::Tunnel, "HTTPS_PROXY", sharedClient(), false},
      {"proxy closes after CONNECT", ConnectProxy::Way::AnswerAndClose, "HTTPS_PROXY", trusting, false},
      {"proxy refuses CONNECT", ConnectProxy::Way::Refuse, "HTTPS_PROXY", trusting, false},
  };
  for (const auto& c : cases) {
    ConnectProxy proxy(c.way, tls.Port());
    ScopedEnv set(c.variable, proxy.Base());
    auto reply = c.client.Do(CancelToken(), getRequest("https://" + host + "/hello"), BodyOf200(100));
    EXPECT_THAT(proxy.Requests(), ElementsAre(StartsWith("CONNECT " + host + ":443 "))) << c.name;
    if (c.reaches) {
      ASSERT_TRUE(reply) << c.name << ": " << reply.error().message;
      EXPECT_EQ(reply->status, 200) << c.name;
      EXPECT_EQ(reply->body, "secure hello") << c.name;
      EXPECT_EQ(reply->Header("X-Served"), "tls") << c.name;
      EXPECT_FALSE(reply->Header("Proxy-Agent")) << c.name;
    } else {
      ASSERT_FALSE(reply) << c.name << ": a reply with status " << reply->status;
      EXPECT_EQ(reply.error().kind, HttpErrorKind::Transport) << c.name << ": " << reply.error().message;
    }
  }
}

TEST(Http, OnlyLoopbackAddressesBypassTheProxy) {
  NoProxyEnv clean;
  std::string target;
  LoopbackServer proxy([&](httplib::Server& s) {
    s.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
      target = req.target;
      res.set_content("via proxy", "text/plain");
    });
  });
  ScopedEnv set("HTTP_PROXY", proxy.Base());
  const std::string closed = std::to_string(ClosedPort());
  struct Case {
    std::string url;
    bool proxied;
  } cases[] = {
      {"http://127.example.invalid/x", true},
      {"http://127.0.0.1.example.invalid/x", true},
      {"http://localhost.example.invalid/x", true},
      {"http://127.0.0.1:" + closed + "/x", false},
      {"http://127.1.2.3:" + closed + "/x", false},
      {"http://localhost:" + closed + "/x", false},
      {"http://LocalHost:" + closed + "/x", false},
      {"http://[::1]:" + closed + "/x", false},
  };
  for (const auto& c : cases) {
    target.clear();
    auto reply = sharedClient().Do(CancelToken(), getRequest(c.url), BodyOf200(100));
    if (c.proxied) {
      ASSERT_TRUE(reply) << c.url << ": " << reply.error().message;
      EXPECT_EQ(reply->body, "via proxy") << c.url;
      EXPECT_EQ(target, c.url);
    } else {
      EXPECT_FALSE(reply) << c.url << " went through the proxy";
      EXPECT_EQ(target, "") << c.url;
    }
  }
}

TEST(Http, UserNameAndPasswordNeverAppearInErrors) {
  const std::string closed = std::to_string(ClosedPort());
  struct Case {
    std::string url;
    std::string shown;  // the address as the message shows it
  } cases[] = {
      {"http://user:s3cret@127.0.0.1:" + closed + "/v1", "http://127.0.0.1:" + closed + "/v1"},
      {"http://s3cret@127.0.0.1:" + closed + "/v1?q=a@b", "http://127.0.0.1:" + closed + "/v1?q=a@b"},
      {"https://:s3cret@127.0.0.1:" + closed, "https://127.0.0.1:" + closed},
      {"ftp://user:s3cret@127.0.0.1/file", "ftp://127.0.0.1/file"},
      {"http://user:s3cret@", "http://"},
      {"user:s3cret@api.example.invalid/v1", "api.example.invalid/v1"},
      {"user:s3cret@api.example.invalid/v1?next=http://a@b", "api.example.invalid/v1?next=http://a@b"},
  };
  for (const auto& c : cases) {
    auto reply = sharedClient().Do(CancelToken(), getRequest(c.url), BodyOf200(100));
    ASSERT_FALSE(reply) << c.url;
    EXPECT_THAT(reply.error().message, Not(HasSubstr("s3cret"))) << c.url;
    EXPECT_THAT(reply.error().message, Not(HasSubstr("user"))) << c.url;
    EXPECT_THAT(reply.error().cause, Not(HasSubstr("s3cret"))) << c.url;
    EXPECT_THAT(reply.error().message, StartsWith("GET \"" + c.shown + "\": ")) << c.url;
  }

  // The address with a path holding "@" but no user is shown whole.
  const std::string plain = "http://127.0.0.1:" + closed + "/users/@me";
  auto reply = sharedClient().Do(CancelToken(), getRequest(plain), BodyOf200(100));
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error().message, StartsWith("GET \"" + plain + "\": "));
}

TEST(Http, HeadersWithLineBreaksAreRefusedAndNothingIsSent) {
  testing::RecordingServer server;
  static constexpr char kWithNul[] = "Bearer sk\0X-Injected: 1";
  struct Case {
    std::string name, value;
  } cases[] = {
      {"Authorization", "Bearer sk\r\nX-Injected: 1"},
      {"Authorization", "Bearer sk\nX-Injected: 1"},
      {"Authorization", "Bearer sk\rX-Injected: 1"},
      {"X-Session\r\nX-Injected", "1"},
      {"Authorization", std::string(kWithNul, sizeof kWithNul - 1)},
  };
  for (const auto& c : cases) {
    HttpRequest request = getRequest(server.Base() + "/v1");
    request.headers = {{"Content-Type", "application/json"}, {c.name, c.value}};
    auto reply = sharedClient().Do(CancelToken(), request, BodyOf200(100));
    ASSERT_FALSE(reply) << c.name << ": " << c.value;
    EXPECT_EQ(reply.error().kind, HttpErrorKind::BadRequest);
    EXPECT_THAT(reply.error().message, Not(HasSubstr("X-Injected")));
    EXPECT_THAT(reply.error().message, Not(HasSubstr("sk")));
  }
  EXPECT_EQ(server.Count(), 0u);
}

// Builds a single-byte locale, in which the C library counts letters such as "ä" as
// alphanumeric, in dir; its name, or empty when the system cannot build one.
std::string latin1Locale(const TempDir& dir) {
  const std::string localedef = onPath("localedef");
  if (localedef.empty() || !std::filesystem::exists("/usr/share/i18n/locales/de_DE")) return {};
  if (!run(localedef, {"-i", "de_DE", "-f", "ISO-8859-1", (dir / "de_DE.ISO-8859-1").string()})) return {};
  return "de_DE.ISO-8859-1";
}

TEST(QueryEscape, EscapesEveryByteButTheUnreservedASCIIOnesInAnyLocale) {
  std::string all;
  std::string expected;
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    all.push_back(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      expected.push_back(c);
    } else if (c == ' ') {
      expected.push_back('+');
    } else {
      expected += fmt::format("%{:02X}", b);
    }
  }
  EXPECT_EQ(QueryEscape(all), expected);
  EXPECT_EQ(QueryEscape("Grüße 你好"), "Gr%C3%BC%C3%9Fe+%E4%BD%A0%E5%A5%BD");

  TempDir dir;
  const std::string name = latin1Locale(dir);
  if (name.empty()) GTEST_SKIP() << "no single-byte locale can be built here";
  ScopedEnv path("LOCPATH", dir.path().string());
  const std::string saved = std::setlocale(LC_CTYPE, nullptr);
  ASSERT_NE(std::setlocale(LC_CTYPE, name.c_str()), nullptr);
  const std::string underLatin1 = QueryEscape(all);
  std::setlocale(LC_CTYPE, saved.c_str());
  EXPECT_EQ(underLatin1, expected);
}

TEST(CancelToken, ChildrenDeadlinesAndCallbacks) {
  CancelToken parent;
  CancelToken child = parent.Child();
  CancelToken sibling = parent.Child();
  int calls = 0;
  auto registration = child.OnCancel([&] { ++calls; });
  sibling.Cancel();
  EXPECT_EQ(parent.Why(), CancelToken::Reason::None);
  EXPECT_EQ(child.Why(), CancelToken::Reason::None);
  parent.Cancel();
  parent.Cancel();
  EXPECT_EQ(child.Why(), CancelToken::Reason::Cancelled);
  EXPECT_EQ(calls, 1);

  // Registering on a cancelled token runs the callback at once; a removed one never runs.
  int late = 0;
  auto now = child.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
  CancelToken other;
  int never = 0;
  other.OnCancel([&] { ++never; }).reset();
  other.Cancel();
  EXPECT_EQ(never, 0);

  CancelToken timed = CancelToken().WithTimeout(-1ms);
  EXPECT_EQ(timed.Why(), CancelToken::Reason::DeadlineExceeded);
  auto far = std::chrono::steady_clock::now() + 1h;
  auto near = std::chrono::steady_clock::now() + 1min;
  EXPECT_EQ(CancelToken().WithDeadline(near).WithDeadline(far).EarliestDeadline(), near);
}

}  // namespace
}  // namespace quillmere::base
