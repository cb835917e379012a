#include "base/http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/fixtures.hpp"
#include "support/loopback_server.hpp"

namespace quillmere::base {
namespace {

using namespace std::chrono_literals;
using testing::ClosedPort;
using testing::LoopbackServer;
using testing::SilentServer;
using testing::ScopedEnv;

HttpRequest Get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

const HttpClient& Client() {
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
  auto reply = Client().Do(CancelToken(), request, BodyOf200(1 << 20));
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
    auto reply = Client().Do(CancelToken(), Get(server.Base() + c.path), BodyOf200(c.limit));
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

TEST(Http, CancellingTheTokenEndsAWaitingRequestAtOnce) {
  SilentServer silent;
  CancelToken token;
  std::atomic<std::chrono::steady_clock::time_point> cancelledAt{};
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancelledAt = std::chrono::steady_clock::now();
    token.Cancel();
  });
  auto reply = Client().Do(token.Child(), Get(silent.Base() + "/wait"), BodyOf200(100));
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, HttpErrorKind::Canceled);
  EXPECT_LT(ended - cancelledAt.load(), 50ms);

  // A token cancelled before the call sends nothing.
  auto again = Client().Do(token, Get(silent.Base() + "/wait"), BodyOf200(100));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, HttpErrorKind::Canceled);
}

TEST(Http, TimeLimitsEndARequestWithATimeout) {
  SilentServer silent;
  HttpClient quick(HttpClient::Options{.timeout = 300ms});
  auto start = std::chrono::steady_clock::now();
  auto reply = quick.Do(CancelToken(), Get(silent.Base()), BodyOf200(100));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, HttpErrorKind::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);

  // The token's deadline counts as well, even when the client has a longer limit.
  start = std::chrono::steady_clock::now();
  reply = Client().Do(CancelToken().WithTimeout(200ms), Get(silent.Base()), BodyOf200(100));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, HttpErrorKind::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// A reply that sends its headers and then the body in pieces, pausing between them; a pause
// of stall ends only when the test is over.
void SlowBody(httplib::Server& s, std::atomic<bool>& over, std::chrono::milliseconds pause, int pieces,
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
  HttpClient client(HttpClient::Options{.headerTimeout = 200ms});
  auto reply = client.Do(CancelToken(), Get(silent.Base() + "/manifest"), BodyOf200(100));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, HttpErrorKind::Timeout);
  EXPECT_EQ(reply.error().cause, "timeout awaiting response headers");
  EXPECT_NE(reply.error().message.find(silent.Base()), std::string::npos);

  // A body that takes longer than the header limit still arrives whole.
  std::atomic<bool> over{false};
  LoopbackServer server([&](httplib::Server& s) { SlowBody(s, over, 100ms, 5, false); });
  Release release{over};
  reply = client.Do(CancelToken(), Get(server.Base() + "/slow"), BodyOf200(100));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body, "xxxxx");
}

TEST(Http, IdleLimitEndsASilentTransferButNotASlowOne) {
  std::atomic<bool> over{false};
  LoopbackServer trickle([&](httplib::Server& s) { SlowBody(s, over, 100ms, 6, false); });
  LoopbackServer stall([&](httplib::Server& s) { SlowBody(s, over, 0ms, 6, true); });
  Release release{over};

  HttpRequest request = Get(trickle.Base() + "/slow");
  request.idleTimeout = 400ms;
  request.acceptGzip = false;
  request.headers = {{"X-Probe", "1"}};
  auto reply = Client().Do(CancelToken(), request, BodyOf200(100));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body, "xxxxxx");
  EXPECT_EQ(reply->Header("X-Probe"), "1");
  EXPECT_EQ(reply->Header("X-Encoding"), "");

  request.url = stall.Base() + "/slow";
  request.idleTimeout = 250ms;
  const auto start = std::chrono::steady_clock::now();
  reply = Client().Do(CancelToken(), request, BodyOf200(100));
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
      {"ftp://127.0.0.1/file", HttpErrorKind::BadRequest},
      {"http://", HttpErrorKind::BadRequest},
      {"http://127.0.0.1:" + std::to_string(ClosedPort()) + "/", HttpErrorKind::Transport},
  };
  for (const auto& c : cases) {
    auto reply = Client().Do(CancelToken(), Get(c.url), BodyOf200(100));
    ASSERT_FALSE(reply) << c.url;
    EXPECT_EQ(reply.error().kind, c.kind) << c.url << ": " << reply.error().message;
    EXPECT_NE(reply.error().message.find(c.url), std::string::npos) << reply.error().message;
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
    auto reply = Client().Do(CancelToken(), Get("http://translate.example.invalid/get?q=1"), BodyOf200(100));
    ASSERT_TRUE(reply) << name << ": " << reply.error().message;
    EXPECT_EQ(reply->body, "via proxy") << name;
    EXPECT_EQ(target, "http://translate.example.invalid/get?q=1") << name;
  }

  // Loopback addresses and NO_PROXY hosts go direct.
  ScopedEnv upper("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(ClosedPort()));
  auto direct = Client().Do(CancelToken(), Get(proxy.Base() + "/direct"), BodyOf200(100));
  ASSERT_TRUE(direct) << direct.error().message;
  EXPECT_EQ(target, "/direct");
  ScopedEnv none("NO_PROXY", "example.invalid");
  auto skipped = Client().Do(CancelToken(), Get("http://translate.example.invalid/"), BodyOf200(100));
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
  auto reply = Client().Do(CancelToken(), Get(server.Base() + "/old"), BodyOf200(100));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "moved here");
  EXPECT_EQ(reply->Header("X-Final"), "yes");
  EXPECT_FALSE(reply->Header("Location"));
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
