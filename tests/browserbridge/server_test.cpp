#include "browserbridge/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "bridge_fixture.hpp"

namespace quillmere::browserbridge {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::BridgeTest;
using testing::Gate;
using testing::kExtension;
using testing::kKey;
using testing::kSite;

std::string Repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

class BridgeProtocol : public BridgeTest {};

// Every row of the status table, with the headers every answer carries. A proven request's answer
// carries the bridge's own proof; a refused proof gets none.
TEST_F(BridgeProtocol, AnswersEachRouteWithTheTableStatusAndBody) {
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    bool prove;                // the request carries the session's proof
    httplib::Headers headers;  // further fields
    std::string body;
    int status;
    std::string answer;  // exact body
  };
  const bool proven = true;
  const bool bare = false;
  const std::string valid = BridgeTest::TranslateBody().dump();
  const std::string settings = "/settings?origin=https://example.com";
  const std::vector<Case> cases = {
      {"preflight from a web page", "OPTIONS", "/translate", bare, {{"Origin", "https://example.com"}}, "", 403,
       "forbidden origin\n"},
      {"request from a web page with a proof", "GET", settings, proven, {{"Origin", "https://example.com"}}, "", 403,
       "forbidden origin\n"},
      {"extension origin with a path", "GET", settings, proven, {{"Origin", kExtension + "/page.html"}}, "", 403,
       "forbidden origin\n"},
      {"other scheme in upper case", "GET", settings, proven, {{"Origin", "CHROME-EXTENSION://abc"}}, "", 403,
       "forbidden origin\n"},
      {"Firefox extension origin with a path", "GET", settings, proven,
       {{"Origin", "moz-extension://0b8a6f1e-52a4-4c4e-9d51-6a3c2f0e7d11/x"}}, "", 403, "forbidden origin\n"},
      {"no proof", "GET", settings, bare, {}, "", 401, "unauthorized\n"},
      {"the pairing key itself", "GET", settings, bare, {{"Authorization", "Bearer " + kKey}}, "", 401,
       "unauthorized\n"},
      {"site with a trailing slash", "GET", "/settings?origin=https://example.com/", proven, {}, "", 400,
       "invalid site\n"},
      {"site with another scheme", "GET", "/settings?origin=ftp://example.com", proven, {}, "", 400, "invalid site\n"},
      {"site missing", "GET", "/settings", proven, {}, "", 400, "invalid site\n"},
      {"settings", "GET", "/settings?origin=https://example.com:8443", proven, {}, "", 200,
       "{\"version\":7,\"enabled\":true,\"delay_ms\":700}\n"},
      {"clear longer than 1024 bytes", "POST", "/clear", proven, {},
       json{{"client", "c1"}, {"pad", std::string(1024, 'x')}}.dump(), 400, "invalid clear\n"},
      {"clear without client", "POST", "/clear", proven, {}, R"({"revision":1})", 400, "invalid clear\n"},
      {"clear unreadable", "POST", "/clear", proven, {}, "{", 400, "invalid clear\n"},
      {"clear", "POST", "/clear", proven, {}, R"({"client":"c9","revision":3})", 200, "{\"id\":\"\"}\n"},
      {"command without a request", "GET", "/command?id=r1", proven, {}, "", 200,
       "{\"invalidated\":true,\"id\":\"\"}\n"},
      {"translate unreadable", "POST", "/translate", proven, {}, "[1,2]", 400, "invalid input\n"},
      {"translate", "POST", "/translate", proven, {}, valid, 200, "{\"id\":\"r1\",\"text\":\"[Hello]\"}\n"},
      {"diagnostics", "GET", "/diagnostics", proven, {}, "", 200, "{\"bridge\":\"ok\"}\n"},
      {"diagnostics from an extension page", "GET", "/diagnostics", proven, {{"Origin", kExtension}}, "", 404,
       "404 page not found\n"},
      {"unknown path", "GET", "/nothing", proven, {}, "", 404, "404 page not found\n"},
      {"path in another case", "GET", "/Settings?origin=https://example.com", proven, {}, "", 404,
       "404 page not found\n"},
      {"path with a trailing slash", "GET", "/settings/?origin=https://example.com", proven, {}, "", 404,
       "404 page not found\n"},
      {"known path, other method", "POST", "/settings", proven, {}, "{}", 404, "404 page not found\n"},
      {"translate by GET", "GET", "/translate", proven, {}, "", 404, "404 page not found\n"},
      {"other method", "PUT", "/translate", proven, {}, valid, 404, "404 page not found\n"},
      {"unknown path without a proof", "GET", "/nothing", bare, {}, "", 401, "unauthorized\n"},
      {"unknown method", "FOO", settings, proven, {}, "", 404, "404 page not found\n"},
      {"method in lower case", "get", settings, proven, {}, "", 404, "404 page not found\n"},
      {"unknown method with a body", "PROPFIND", "/translate", proven, {}, valid, 404, "404 page not found\n"},
      {"unknown method without a proof", "FOO", "/settings", bare, {}, "", 401, "unauthorized\n"},
      {"unknown method from a web page", "FOO", "/settings", bare, {{"Origin", "https://example.com"}}, "", 403,
       "forbidden origin\n"},
      {"hello by GET", "GET", "/hello", bare, {}, "", 401, "unauthorized\n"},
      {"hello without a nonce", "POST", "/hello", bare, {}, "{}", 400, "invalid hello\n"},
      {"hello with a short nonce", "POST", "/hello", bare, {}, R"({"nonce":"AAAA"})", 400, "invalid hello\n"},
      {"a byte range", "GET", "/diagnostics", proven, {{"Range", "bytes=0-3"}}, "", 200, "{\"bridge\":\"ok\"}\n"},
      {"several byte ranges", "GET", "/diagnostics", proven, {{"Range", "bytes=0-1,4-5"}}, "", 200,
       "{\"bridge\":\"ok\"}\n"},
      {"a range past the end", "GET", "/command?id=x", proven, {{"Range", "bytes=500-"}}, "", 200,
       "{\"invalidated\":true,\"id\":\"\"}\n"},
      {"a malformed range", "GET", "/diagnostics", proven, {{"Range", "bytes=5-1"}}, "", 200,
       "{\"bridge\":\"ok\"}\n"},
      {"a range of another unit", "GET", "/nothing", proven, {{"Range", "items=0-1"}}, "", 404,
       "404 page not found\n"},
      {"a range on a refusal", "GET", "/settings", bare, {{"Range", "bytes=0-2"}}, "", 401, "unauthorized\n"},
      {"a range on a body", "POST", "/clear", proven, {{"Range", "bytes=0-1"}}, R"({"client":"c8","revision":1})",
       200, "{\"id\":\"\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Request req;
    req.method = c.method;
    req.path = c.target;
    std::uint64_t counter = 0;
    // Only the routes that take a body have it read, and proven.
    const bool takesBody = c.method == "POST" && (c.target == "/translate" || c.target == "/clear");
    req.headers = c.prove ? Signed(c.method, c.target, takesBody ? c.body : "", c.headers, &counter) : c.headers;
    req.body = c.body;
    if (!c.body.empty()) req.set_header("Content-Type", "application/json");
    auto client = Client();
    auto res = client.send(req);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.answer);
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    if (c.status >= 400) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    } else {
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    }
    // Every answer past the proof check is proven in turn. A body over its limit is refused
    // before: what came of it was cut, and its proof cannot be checked.
    const bool pastProof = c.prove && c.status != 403 && c.name != "clear longer than 1024 bytes";
    EXPECT_EQ(Proven(res, counter), pastProof);
    EXPECT_EQ(res->has_header(std::string(proof::kMacHeader)), pastProof);
  }
}

// The key never travels: the bridge proves that it holds it before the extension sends anything,
// each request proves it in turn, and nothing recorded can be sent again.
TEST_F(BridgeProtocol, SessionsProveBothSidesAndRefuseReplays) {
  // An extension with another key finds that the program is not its own.
  EXPECT_FALSE(OpenSession(std::string(64, '7')));
  ASSERT_TRUE(OpenSession());

  auto raw = [&](const std::string& target, const httplib::Headers& headers) {
    return Client().Get(target, headers);
  };
  const std::string target = "/settings?origin=" + kSite;
  const httplib::Headers good = Signed("GET", target);
  ASSERT_EQ(raw(target, good)->status, 200);
  // The same request again (its counter used), or its proof on another target.
  EXPECT_EQ(raw(target, good)->status, 401);
  const httplib::Headers other = Signed("GET", target);
  EXPECT_EQ(raw("/command?id=r1", other)->status, 401);
  // A proof refused on another target does not use up its counter: it was never accepted.
  EXPECT_EQ(raw(target, other)->status, 200);

  // A body other than the one proven.
  const std::string body = TranslateBody("c1", 1).dump();
  const httplib::Headers posted = Signed("POST", "/translate", body);
  EXPECT_EQ(Client().Post("/translate", posted, TranslateBody("c1", 1, "r1", "Evil").dump(), "application/json")->status,
            401);

  // Requests sent at once may arrive out of order; each is taken once.
  const httplib::Headers first = Signed("GET", target);
  const httplib::Headers second = Signed("GET", target);
  EXPECT_EQ(raw(target, second)->status, 200);
  EXPECT_EQ(raw(target, first)->status, 200);
  EXPECT_EQ(raw(target, first)->status, 401);

  // A session the bridge never opened, and a counter that is not one.
  httplib::Headers forged = Signed("GET", target);
  forged.erase(std::string(proof::kSessionHeader));
  forged.emplace(std::string(proof::kSessionHeader), proof::RandomText(proof::kSessionIdBytes));
  EXPECT_EQ(raw(target, forged)->status, 401);
  for (const char* counter : {"0", "-1", "01", "9007199254740992", "1x"}) {
    SCOPED_TRACE(counter);
    httplib::Headers h = Signed("GET", target);
    h.erase(std::string(proof::kCounterHeader));
    h.emplace(std::string(proof::kCounterHeader), counter);
    EXPECT_EQ(raw(target, h)->status, 401);
  }
}

// The window of counters a session takes: each once, none too far behind the highest.
TEST(ReplayWindow, TakesEachCounterOnceWithinTheWindow) {
  proof::ReplayWindow w;
  EXPECT_FALSE(w.Accept(0));
  EXPECT_TRUE(w.Accept(5));
  EXPECT_FALSE(w.Accept(5));
  EXPECT_TRUE(w.Accept(3));
  EXPECT_TRUE(w.Accept(100));
  EXPECT_FALSE(w.Accept(100 - proof::ReplayWindow::kWindow));
  EXPECT_TRUE(w.Accept(100 - proof::ReplayWindow::kWindow + 1));
  EXPECT_FALSE(w.Accept(100 - proof::ReplayWindow::kWindow + 1));
  EXPECT_TRUE(w.Accept(1000));
  EXPECT_TRUE(w.Accept(999));
  EXPECT_FALSE(w.Accept(100));
}

TEST_F(BridgeProtocol, GrantsCrossOriginAccessToExtensionPagesOnly) {
  // A preflight from the extension needs no key.
  auto pre =
      Client().Options("/translate", {{"Origin", kExtension}, {"Access-Control-Request-Method", "POST"}});
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 204);
  EXPECT_EQ(pre->body, "");
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), kExtension);
  EXPECT_EQ(pre->get_header_value("Vary"), "Origin");
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Headers"),
            "Content-Type, X-Quillmere-Session, X-Quillmere-Counter, X-Quillmere-Mac");
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Methods"), "GET, POST");
  EXPECT_EQ(pre->get_header_value("Content-Type"), "application/json");

  // Chromium's extension pages, and Firefox's, whose host differs for each installation.
  for (const std::string& origin : {kExtension, std::string("moz-extension://0b8a6f1e-52a4-4c4e-9d51-6a3c2f0e7d11")}) {
    SCOPED_TRACE(origin);
    auto fromExtension = Get("/settings?origin=" + kSite, {{"Origin", origin}});
    ASSERT_TRUE(fromExtension);
    EXPECT_EQ(fromExtension->status, 200);
    EXPECT_EQ(fromExtension->get_header_value("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(fromExtension->get_header_value("Vary"), "Origin");
    EXPECT_EQ(fromExtension->get_header_value("Access-Control-Expose-Headers"), "X-Quillmere-Mac");
  }

  // A refused proof still tells the extension page why.
  auto refused = Client().Get("/settings?origin=" + kSite, {{"Origin", kExtension}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->get_header_value("Access-Control-Allow-Origin"), kExtension);

  // A program without an Origin header is served without any CORS header.
  auto plain = Get("/settings?origin=" + kSite);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_FALSE(plain->has_header("Access-Control-Allow-Origin"));
  EXPECT_FALSE(plain->has_header("Vary"));
}

// Only the loopback names of the bridge's own port pass as Host: a web page whose host name was
// pointed at the loopback address sends its own name.
TEST_F(BridgeProtocol, RefusesAHostThatIsNotALoopbackNameOfItsPort) {
  const std::string port = std::to_string(listener->Port());
  const std::string otherPort = std::to_string(listener->Port() == 65535 ? 1 : listener->Port() + 1);
  struct Case {
    std::string host;
    int status;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"LocalHost:" + port, 200},
      {"[::1]:" + port, 200},
      {"127.0.0.1", 403},
      {"localhost", 403},
      {"127.0.0.1:" + otherPort, 403},
      {"127.0.0.1:0" + port, 403},
      {"127.0.0.1:" + port + ".", 403},
      {"example.com:" + port, 403},
      {"localhost.example.com:" + port, 403},
      {"127.0.0.2:" + port, 403},
      {"localhost.:" + port, 403},
      {"[::1]", 403},
      {"[0:0:0:0:0:0:0:1]:" + port, 403},
      {" ", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto res = Get("/settings?origin=" + kSite, {{"Host", c.host}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(res->body, "forbidden host\n");
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // Also before the preflight and the translation, which never starts.
  auto pre = Client().Options("/translate", {{"Origin", kExtension}, {"Host", "example.com:" + port}});
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 403);
  EXPECT_FALSE(pre->has_header("Access-Control-Allow-Origin"));
  auto translated = Post("/translate", TranslateBody().dump(), {{"Host", "example.com"}});
  ASSERT_TRUE(translated);
  EXPECT_EQ(translated->status, 403);
  std::lock_guard lock(mu);
  EXPECT_EQ(starts, 0);
}

TEST_F(BridgeProtocol, SiteRuleAcceptsBareOriginsOnly) {
  struct Case {
    std::string site;
    int status;
  };
  const std::vector<Case> cases = {
      {"https://example.com", 200},
      {"http://localhost:8080", 200},
      {"http://[::1]:3000", 200},
      {"HTTPS://Example.com", 200},
      {"https://example.com/", 400},
      {"https://example.com/a", 400},
      {"https://user@example.com", 400},
      {"https://example.com?q", 400},
      {"https://example.com#f", 400},
      {"https://", 400},
      {"https://:80", 400},
      {"https://example.com:", 400},
      {"https://example.com:8x", 400},
      {"javascript://x", 400},
      {"example.com", 400},
      {"https://exa mple.com", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.site);
    auto res = Get("/settings?origin=" + httplib::detail::encode_query_param(c.site));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
  }
}

// The limits of the Request and Anchor tables, each at the boundary and one past it.
TEST_F(BridgeProtocol, TranslateChecksEveryLimitAtItsBoundary) {
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    int status;
  };
  const std::vector<Case> cases = {
      {"2000 code points", [](json& b) { b["text"] = Repeat("é", 1999) + "x"; }, 200},
      {"2001 code points", [](json& b) { b["text"] = Repeat("é", 2000) + "x"; }, 400},
      {"2000 four-byte code points", [](json& b) { b["text"] = Repeat("😀", 2000); }, 200},
      {"blank text", [](json& b) { b["text"] = " \t\n\u3000"; }, 400},
      {"full_text of 100000 bytes", [](json& b) { b["full_text"] = std::string(100000, 'a'); }, 200},
      {"full_text of 100001 bytes", [](json& b) { b["full_text"] = std::string(100001, 'a'); }, 400},
      {"client of 128 bytes", [](json& b) { b["client"] = std::string(128, 'c'); }, 200},
      {"client of 129 bytes", [](json& b) { b["client"] = std::string(129, 'c'); }, 400},
      {"empty client", [](json& b) { b["client"] = ""; }, 400},
      {"id of 256 bytes", [](json& b) { b["id"] = std::string(256, 'i'); }, 200},
      {"id of 257 bytes", [](json& b) { b["id"] = std::string(257, 'i'); }, 400},
      {"missing id", [](json& b) { b.erase("id"); }, 400},
      {"height 0", [](json& b) { b["anchor"]["height"] = 0; }, 200},
      {"no anchor", [](json& b) { b.erase("anchor"); }, 200},
      {"negative width", [](json& b) { b["anchor"]["width"] = -1; }, 400},
      {"negative height", [](json& b) { b["anchor"]["height"] = -0.5; }, 400},
      {"x at -100000", [](json& b) { b["anchor"]["x"] = -100000; }, 200},
      {"x past -100000", [](json& b) { b["anchor"]["x"] = -100000.5; }, 400},
      {"y past 100000", [](json& b) { b["anchor"]["y"] = 100001; }, 400},
      {"width past 100000", [](json& b) { b["anchor"]["width"] = 100001; }, 400},
      {"composing", [](json& b) { b["composing"] = true; }, 400},
      {"site with a path", [](json& b) { b["origin"] = "https://example.com/x"; }, 400},
      {"no site", [](json& b) { b.erase("origin"); }, 400},
      {"revision as text", [](json& b) { b["revision"] = "1"; }, 400},
      {"negative revision", [](json& b) { b["revision"] = -1; }, 400},
      {"fractional revision", [](json& b) { b["revision"] = 1.5; }, 400},
      {"anchor not an object", [](json& b) { b["anchor"] = "here"; }, 400},
      {"text as a number", [](json& b) { b["text"] = 5; }, 400},
      {"null text", [](json& b) { b["text"] = nullptr; }, 400},
      {"null start", [](json& b) { b["start"] = nullptr; }, 200},
      {"keys in another case",
       [](json& b) {
         b["TEXT"] = b["text"];
         b.erase("text");
         b["Client"] = b["client"];
         b.erase("client");
       },
       200},
      {"unknown keys",
       [](json& b) {
         b["extra"] = json{{"deep", {1, 2, 3}}};
       },
       200},
  };
  std::uint64_t revision = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json body = TranslateBody("c1", revision++);
    c.change(body);
    auto res = Translate(body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    if (c.status == 400) {
      EXPECT_EQ(res->body, "invalid input\n");
    }
  }
}

TEST_F(BridgeProtocol, TranslateBodyLimitCountsBytesAndOnlyTheFirstValue) {
  const std::string value = TranslateBody().dump();
  // White space after the first value is read past; the body limit still counts it.
  const std::string atLimit = value + std::string(131072 - value.size(), ' ');
  auto ok = Post("/translate", atLimit);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  auto over = Post("/translate", atLimit + " ");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 400);
  EXPECT_EQ(over->body, "invalid input\n");
  // Anything after the first value is ignored.
  auto trailing = Post("/translate", TranslateBody("c1", 5).dump() + "{not json");
  ASSERT_TRUE(trailing);
  EXPECT_EQ(trailing->status, 200);
}

TEST_F(BridgeProtocol, DeliversTheTranslationAndReportsItToTheApplication) {
  json body = TranslateBody("c1", 1, "r1", "Hello");
  body["anchor"]["height"] = 0;
  auto res = Translate(body);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"id\":\"r1\",\"text\":\"[Hello]\"}\n");
  std::lock_guard lock(mu);
  EXPECT_EQ(starts, 1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].text, "[Hello]");
  EXPECT_EQ(results[0].request.ConfigVersion, 8u);  // the work version after Start raised it
  EXPECT_EQ(results[0].request.anchor.height, 0);
  EXPECT_EQ(results[0].request.full_text, "Hello there");
  EXPECT_EQ(results[0].request.end, 5);
}

TEST_F(BridgeProtocol, TranslationErrorIsAnsweredAsTextAndNothingCanBeReplaced) {
  SetTranslator(
      [](const base::CancelToken&, const std::string&) -> std::expected<std::string, translate::Error> {
        return std::unexpected(translate::Error::Message("quota \"exceeded\""));
      });
  auto res = Translate(TranslateBody());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"id\":\"r1\",\"error\":\"quota \\\"exceeded\\\"\"}\n");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].text, "quota \"exceeded\"");
    EXPECT_TRUE(results.empty());
  }
  auto replaced = server.Replace(false);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().Key(), "error.noBrowserTranslation");
}

TEST_F(BridgeProtocol, NewerTranslateMakesTheOlderOneStale) {
  Gate gate;
  std::vector<base::CancelToken> tokens;
  SetTranslator([&](const base::CancelToken& token,
                    const std::string& text) -> std::expected<std::string, translate::Error> {
    {
      std::lock_guard lock(mu);
      tokens.push_back(token);
    }
    gate.Pass(token);
    return "<" + text + ">";
  });
  auto first = std::async(std::launch::async, [&] { return Translate(TranslateBody("c1", 1, "r1", "one")); });
  ASSERT_TRUE(gate.Arrived(1));
  auto second =
      std::async(std::launch::async, [&] { return Translate(TranslateBody("c1", 2, "r2", "two")); });
  ASSERT_TRUE(gate.Arrived(2));
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(tokens[0].Done()) << "the newer request cancels the older translation";
    EXPECT_FALSE(tokens[1].Done());
  }
  gate.Open();
  auto older = first.get();
  auto newer = second.get();
  ASSERT_TRUE(older);
  ASSERT_TRUE(newer);
  EXPECT_EQ(older->status, 409);
  EXPECT_EQ(older->body, "stale request\n");
  EXPECT_EQ(newer->status, 200);
  EXPECT_EQ(newer->body, "{\"id\":\"r2\",\"text\":\"<two>\"}\n");
  std::lock_guard lock(mu);
  EXPECT_TRUE(tokens[1].Done()) << "the token ends after every answer";
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].request.id, "r2");
}

TEST_F(BridgeProtocol, SettingsChangeWhileTranslatingMakesTheRequestStale) {
  SetTranslator(
      [&](const base::CancelToken&, const std::string& text) -> std::expected<std::string, translate::Error> {
        BumpVersion();
        return text;
      });
  auto res = Translate(TranslateBody());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 409);
  EXPECT_EQ(res->body, "stale request\n");
  // Switching automatic translation off meanwhile does the same.
  SetTranslator(
      [&](const base::CancelToken&, const std::string& text) -> std::expected<std::string, translate::Error> {
        SetEnabled(false);
        return text;
      });
  res = Translate(TranslateBody("c1", 2, "r2"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 409);
  std::lock_guard lock(mu);
  EXPECT_TRUE(results.empty());
}

TEST_F(BridgeProtocol, RevisionsMayRepeatButNeverGoBack) {
  for (std::uint64_t revision : {5u, 5u}) {
    auto res = Translate(TranslateBody("c1", revision));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  auto lower = Translate(TranslateBody("c1", 4));
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->status, 409);
  EXPECT_EQ(lower->body, "stale session\n");
  // Another extension instance has its own counter.
  auto other = Translate(TranslateBody("c2", 1));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
  // "/clear" counts revisions too.
  auto clear = Post("/clear", R"({"client":"c1","revision":9})");
  ASSERT_TRUE(clear);
  auto behind = Translate(TranslateBody("c1", 8));
  ASSERT_TRUE(behind);
  EXPECT_EQ(behind->status, 409);
}

TEST_F(BridgeProtocol, NewClientBeyondTheLimitEvictsTheLeastRecentlyAccepted) {
  auto client = Client();
  client.set_keep_alive(true);
  for (int i = 0; i < 1024; ++i) {
    const std::string body = json{{"client", "c" + std::to_string(i)}, {"revision", 5}}.dump();
    auto res = client.Post("/clear", Signed("POST", "/clear", body), body, "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
  }
  // c0 is accepted again, so c1 becomes the least recently accepted.
  ASSERT_EQ(Post("/clear", R"({"client":"c0","revision":5})")->status, 200);
  ASSERT_EQ(Post("/clear", R"({"client":"newcomer","revision":1})")->status, 200);
  // A refused revision changes nothing.
  EXPECT_EQ(Translate(TranslateBody("c0", 1))->status, 409);
  EXPECT_EQ(Translate(TranslateBody("c2", 1))->status, 409);
  // c1 was forgotten: any revision is accepted.
  EXPECT_EQ(Translate(TranslateBody("c1", 1))->status, 200);
}

TEST_F(BridgeProtocol, ReplaceIsHandedOutOnceByCommand) {
  ASSERT_FALSE(server.Replace(false)) << "nothing delivered yet";
  ASSERT_EQ(Translate(TranslateBody("c1", 1, "r1", "Hello"))->status, 200);

  ASSERT_TRUE(server.Replace(true));
  auto first = Get("/command?id=r1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "{\"id\":\"r1\",\"text\":\"Hello\\n[Hello]\",\"replace\":true}\n");
  auto second = Get("/command?id=r1");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "{\"id\":\"\"}\n");

  ASSERT_TRUE(server.Replace(false));
  EXPECT_EQ(Get("/command?id=r1&id=other")->body, "{\"id\":\"r1\",\"text\":\"[Hello]\",\"replace\":true}\n");
}

TEST_F(BridgeProtocol, CommandAdoptsOrReportsInvalidation) {
  ASSERT_EQ(Translate(TranslateBody("c1", 1, "r1", "Hello"))->status, 200);
  struct Case {
    std::string target;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/command?id=r1", "{\"id\":\"\"}\n"},
      {"/command?id=r1&adopt=1", "{\"id\":\"r1\",\"text\":\"[Hello]\",\"replace\":true}\n"},
      {"/command?id=r1&adopt=1",
       "{\"id\":\"r1\",\"text\":\"[Hello]\",\"replace\":true}\n"},  // nothing changes
      {"/command?id=r1&adopt=true", "{\"id\":\"\"}\n"},
      {"/command?id=r1&adopt=2&adopt=1", "{\"id\":\"\"}\n"},  // only the first value counts
      {"/command?id=other", "{\"invalidated\":true,\"id\":\"\"}\n"},
      {"/command", "{\"invalidated\":true,\"id\":\"\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = Get(c.target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, c.body);
  }
  // Other work raising the version invalidates the request without emptying it.
  BumpVersion();
  EXPECT_EQ(Get("/command?id=r1&adopt=1")->body, "{\"invalidated\":true,\"id\":\"\"}\n");
  EXPECT_FALSE(server.Replace(false));
}

TEST_F(BridgeProtocol, SwitchedOffBridgeAnswersDisabledAndStaysInactive) {
  SetEnabled(false);
  auto settings = Get("/settings?origin=" + kSite);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->body, "{\"version\":7,\"enabled\":false,\"delay_ms\":700}\n");
  EXPECT_FALSE(server.Active(std::chrono::seconds(2)));
  auto refused = Translate(TranslateBody());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, "paused or disabled\n");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(starts, 0);
  }
  SetEnabled(true);
  ASSERT_EQ(Get("/settings?origin=" + kSite)->status, 200);
  EXPECT_TRUE(server.Active(std::chrono::seconds(2)));
  EXPECT_FALSE(server.Active(std::chrono::nanoseconds(0)));
}

TEST_F(BridgeProtocol, ClearFromTheCurrentClientWithdrawsTheRequest) {
  ASSERT_EQ(Translate(TranslateBody("c1", 3, "r1"))->status, 200);
  // Another client, or an older revision, leaves it alone.
  EXPECT_EQ(Post("/clear", R"({"client":"c2","revision":1})")->body, "{\"id\":\"\"}\n");
  EXPECT_EQ(Post("/clear", R"({"client":"c1","revision":2})")->status, 200);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(clears, 0);
  }
  EXPECT_TRUE(server.Replace(false));
  EXPECT_EQ(Post("/clear", R"({"CLIENT":"c1","revision":3})")->status, 200);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(clears, 1);
  }
  EXPECT_EQ(Get("/command?id=r1")->body, "{\"invalidated\":true,\"id\":\"\"}\n");
  EXPECT_FALSE(server.Replace(false));
}

TEST_F(BridgeProtocol, InvalidateWithdrawsARunningTranslation) {
  Gate gate;
  SetTranslator([&](const base::CancelToken& token,
                    const std::string& text) -> std::expected<std::string, translate::Error> {
    gate.Pass(token);
    return text;
  });
  auto pending = std::async(std::launch::async, [&] { return Translate(TranslateBody()); });
  ASSERT_TRUE(gate.Arrived(1));
  server.Invalidate();
  auto res = pending.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 409);
  EXPECT_EQ(res->body, "stale request\n");
  std::lock_guard lock(mu);
  EXPECT_EQ(clears, 1);
}

TEST_F(BridgeProtocol, RestyledTranslationReplacesTheDeliveredOne) {
  ASSERT_EQ(Translate(TranslateBody("c1", 1, "r1", "Hello"))->status, 200);
  const std::uint64_t v = 8;
  int commits = 0;
  auto commit = [&] {
    ++commits;
    return true;
  };
  struct Case {
    std::string name;
    std::uint64_t version;
    std::string source, previous, next;
    bool accepted;
  };
  const std::vector<Case> refused = {
      {"empty restyle", v, "Hello", "[Hello]", "", false},
      {"other version", v + 1, "Hello", "[Hello]", "x", false},
      {"other source", v, "Hi", "[Hello]", "x", false},
      {"other previous text", v, "Hello", "[Hi]", "x", false},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(server.UpdateTranslation(c.version, c.source, c.previous, c.next, commit));
  }
  EXPECT_EQ(commits, 0);
  EXPECT_FALSE(server.UpdateTranslation(v, "Hello", "[Hello]", "x", [] { return false; }));
  EXPECT_FALSE(server.UpdateTranslation(v, "Hello", "[Hello]", "x", nullptr));
  EXPECT_TRUE(server.UpdateTranslation(v, "Hello", "[Hello]", "HELLO!", commit));
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(Get("/command?id=r1&adopt=1")->body, "{\"id\":\"r1\",\"text\":\"HELLO!\",\"replace\":true}\n");
  // A pending replacement keeps the text the user saw.
  ASSERT_TRUE(server.Replace(false));
  EXPECT_FALSE(server.UpdateTranslation(v, "Hello", "HELLO!", "later", commit));
  EXPECT_EQ(Get("/command?id=r1")->body, "{\"id\":\"r1\",\"text\":\"HELLO!\",\"replace\":true}\n");
}

// Opens a session with server directly and adds the proof of req to it.
void ProveDirect(Server& server, HttpRequest& req) {
  proof::ClientSession session = testing::OpenDirect(server);
  ASSERT_TRUE(session.Open());
  for (auto& [name, value] : session.Sign(req.method, req.target, req.body)) req.headers.emplace(name, value);
}

TEST(BridgeServer, RefusesEverythingWithoutAKeyAndHidesDiagnosticsWithoutACallback) {
  for (const std::string& key : {std::string(), std::string(63, 'a'), std::string(64, 'g')}) {
    Server server{key};
    proof::ClientSession session(*proof::KeyFromHex(kKey));
    EXPECT_EQ(server.ServeHTTP(testing::HelloRequest(session)).status, 401);
  }

  Server keyed{kKey};
  HttpRequest req;
  req.method = "GET";
  req.target = req.path = "/diagnostics";
  req.port = kPort;
  req.headers = {{"host", "localhost:48765"}};
  ProveDirect(keyed, req);
  auto answer = keyed.ServeHTTP(req);
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.body, "404 page not found\n");
}

TEST(BridgeServer, EveryHostHeaderMustNameTheBridge) {
  Server server{kKey};
  server.Settings = [](const std::string&) { return Settings{1, true, 700}; };
  struct Case {
    std::string name;
    std::vector<std::string> hosts;
    std::uint16_t port;
    int status;
  };
  const std::vector<Case> cases = {
      {"the bridge's own", {"127.0.0.1:48765"}, kPort, 200},
      {"none", {}, kPort, 403},
      {"a second, foreign one", {"127.0.0.1:48765", "example.com:48765"}, kPort, 403},
      {"a foreign one first", {"example.com:48765", "127.0.0.1:48765"}, kPort, 403},
      {"port not known", {"127.0.0.1:0"}, 0, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    req.method = "GET";
    req.target = "/settings?origin=" + kSite;
    req.path = "/settings";
    req.port = c.port;
    req.query.emplace("origin", kSite);
    for (const auto& host : c.hosts) req.headers.emplace("Host", host);
    ProveDirect(server, req);
    auto answer = server.ServeHTTP(req);
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(answer.body, "forbidden host\n");
    }
  }
}

}  // namespace
}  // namespace quillmere::browserbridge
