// The browser bridge bound to the application, and "--diagnose" asking a running instance, all
// over real loopback connections.
#include "app/browser.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <regex>

#include "app/diagnose.hpp"
#include "app/diagnostics.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "browserbridge/proof.hpp"
#include "support/bridge_client.hpp"
#include "support/fixtures.hpp"
#include "support/loopback_server.hpp"
#include "support/manual_clock.hpp"
#include "support/memory_credentials.hpp"
#include "support/window_side_double.hpp"

namespace quillmere::app {
namespace {

using namespace std::chrono_literals;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class BrowserTest : public ::testing::Test {
 protected:
  BrowserTest() : app(clock, store) {
    localize::Init();
    localize::SetLocale("en");
    app.path = folder() / "settings.json";
  }
  std::filesystem::path folder() const { return dir / "conf"; }

  // Starts the bridge on a free port and reads the pairing key it made.
  void Start(WindowSide* shownIn = nullptr) {
    startBrowserBridge(app, {.port = 0, .limits = {}, .windows = shownIn});
    ASSERT_NE(app.bridgeRunner, nullptr) << app.status;
    port = app.bridgeRunner->Port();
    key = ReadText(folder() / "browser-token");
  }

  // Sends a request as the extension does: in a session that proved the pairing key, opened on
  // first use; the answer must carry the bridge's proof.
  base::HttpResponse Send(const std::string& method, const std::string& target,
                          const std::string& body = {}) {
    if (!client) client.emplace(port, key);
    return client->Send(method, target, body);
  }
  TempDir dir;
  testing::ManualClock clock;
  testing::MemoryCredentials store;
  // Where a test shows the browser's work; it outlives the bridge, which the record holds.
  std::optional<testing::WindowSideDouble> windows;
  App app;
  base::HttpClient http{{.timeout = 10s}};
  std::uint16_t port = 0;
  std::string key;
  std::optional<testing::BridgeClient> client;
};

TEST_F(BrowserTest, PairsNextToTheSettingsAndReportsTheApplicationsSwitches) {
  Start();
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}"))) << key;
  EXPECT_EQ(testing::Mode(folder() / "browser-token"), 0600u);

  auto first = Send("GET", "/settings?origin=https://example.com");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "{\"version\":0,\"enabled\":true,\"delay_ms\":800}\n");
  {
    std::lock_guard lock(app.mu);
    app.generation = 3;
    app.workVersion = 4;
    app.cfg.Automatic = false;
    app.cfg.DelayMS = 1200;
  }
  EXPECT_EQ(Send("GET", "/settings?origin=https://example.com").body,
            "{\"version\":7,\"enabled\":false,\"delay_ms\":1200}\n");
}

TEST_F(BrowserTest, ServesTheDiagnosticsWithoutSecrets) {
  {
    std::lock_guard lock(app.mu);
    app.apiKey = "sk-very-secret";
    app.accountSession.token = "session-very-secret";
    app.status = "Ready";
  }
  Start();
  auto reply = Send("GET", "/diagnostics");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.find("very-secret"), std::string::npos) << reply.body;
  auto object = base::ParseJSON(reply.body);
  ASSERT_TRUE(object && object->is_object()) << reply.body;
  for (const char* member : {"activity", "automatic", "capture", "frontmost", "input_monitor_error", "observer",
                             "permissions", "preview_error", "preview_visible", "status", "workers"}) {
    EXPECT_TRUE(object->contains(member)) << member;
  }
  EXPECT_EQ((*object)["status"], "Ready");
  EXPECT_EQ((*object)["preview_visible"], false);
  EXPECT_EQ((*object)["preview_error"], false);
  EXPECT_GE((*object)["workers"].get<int>(), 2);  // this test's thread and the bridge's
  EXPECT_EQ((*object)["permissions"], nlohmann::json(PermissionJSON(capture::CapturePermission())));
  // Written in the order of the member names.
  EXPECT_LT(reply.body.find("\"activity\""), reply.body.find("\"automatic\""));
  EXPECT_LT(reply.body.find("\"permissions\""), reply.body.find("\"workers\""));
}

TEST_F(BrowserTest, TranslatesWithTheSettingsAndHandsOutTheReplacement) {
  testing::RecordingServer chat;
  chat.Reply(200, R"({"choices":[{"message":{"content":"Bonjour"}}]})");
  {
    std::lock_guard lock(app.mu);
    app.cfg.Provider = "openai";
    app.cfg.Endpoint = chat.Base() + "/v1";
    app.cfg.Model = "test-model";
    app.cfg.Target = "French";
    app.apiKey = "sk-test";
  }
  Start();
  // Nothing to replace yet.
  replaceBrowser(app, false);
  EXPECT_EQ(app.status, "There is no browser translation to replace");

  const std::string request =
      R"({"client":"ext-1","revision":1,"id":"r1","origin":"https://example.com",)"
      R"("text":"Hello browser","anchor":{"x":10,"y":20,"width":30,"height":0}})";
  auto answer = Send("POST", "/translate", request);
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, "{\"id\":\"r1\",\"text\":\"Bonjour\"}\n");
  EXPECT_EQ(chat.Last().Header("Authorization"), "Bearer sk-test");
  EXPECT_NE(chat.Last().body.find("Hello browser"), std::string::npos);
  {
    std::lock_guard lock(app.mu);
    EXPECT_EQ(app.workVersion, 1u);
    EXPECT_EQ(app.workSource, "browser");
  }

  replaceBrowser(app, false);
  EXPECT_EQ(app.status, "Waiting for the browser to verify the source before replacing");
  EXPECT_EQ(Send("GET", "/command?id=r1").body,
            "{\"id\":\"r1\",\"text\":\"Bonjour\",\"replace\":true}\n");

  // The extension's field was cleared: the browser work ends.
  EXPECT_EQ(Send("POST", "/clear", R"({"client":"ext-1","revision":2})").status, 200);
  {
    std::lock_guard lock(app.mu);
    EXPECT_EQ(app.workVersion, 2u);
    EXPECT_EQ(app.workSource, "");
  }
  replaceBrowser(app, false);
  EXPECT_EQ(app.status, "There is no browser translation to replace");
}

TEST_F(BrowserTest, ShowsTheBrowsersTranslationsAndErrorsInTheCardAndHidesThemOnClear) {
  testing::RecordingServer chat;
  chat.Reply(200, R"({"choices":[{"message":{"content":"Bonjour"}}]})");
  windows.emplace(app);
  bool restyleCancelled = false;
  {
    std::lock_guard lock(app.mu);
    app.generation = 5;
    app.cfg.Provider = "openai";
    app.cfg.Endpoint = chat.Base() + "/v1";
    app.cfg.Model = "test-model";
    app.cfg.Target = "French";
    // The card is restyling an earlier translation.
    app.previewRewriting = true;
    app.previewCancel = [&restyleCancelled] { restyleCancelled = true; };
  }
  Start(&*windows);

  const std::string request =
      R"({"client":"ext-1","revision":1,"id":"r1","origin":"https://example.com","text":"Hello browser",)"
      R"("anchor":{"x":10.9,"y":-20.5,"width":300,"height":18.7,"caret":true}})";
  ASSERT_EQ(Send("POST", "/translate", request).status, 200);
  {
    std::lock_guard lock(app.mu);
    EXPECT_TRUE(restyleCancelled);
    EXPECT_FALSE(app.previewRewriting);
    EXPECT_EQ(app.previewRewriteID, 1u);
  }
  auto shows = windows->Shows();
  ASSERT_EQ(shows.size(), 1u);
  const auto& shown = shows[0].request;
  EXPECT_TRUE(shows[0].honoured);
  EXPECT_EQ(shown.workVersion, 6u);  // generation 5 + the browser's work
  EXPECT_EQ(shown.source, "browser");
  EXPECT_EQ(shown.text, "Bonjour");
  EXPECT_EQ(shown.sourceText, "Hello browser");
  EXPECT_FALSE(shown.snapshot.has_value());
  EXPECT_EQ(shown.anchor, (placement::Rect{10, -20, 300, 18}));
  EXPECT_FALSE(shown.field);  // a caret's rectangle
  EXPECT_FALSE(shown.error);

  // A failed translation shows its error, without an anchor.
  chat.Reply(500, R"({"error":"overloaded"})");
  const std::string second =
      R"({"client":"ext-1","revision":2,"id":"r2","origin":"https://example.com","text":"Again",)"
      R"("anchor":{"x":1,"y":2,"width":3,"height":4}})";
  ASSERT_EQ(Send("POST", "/translate", second).status, 200);
  shows = windows->Shows();
  ASSERT_EQ(shows.size(), 2u);
  EXPECT_TRUE(shows[1].honoured);
  EXPECT_TRUE(shows[1].request.error);
  EXPECT_EQ(shows[1].request.text, "Translation service returned HTTP 500");
  EXPECT_EQ(shows[1].request.sourceText, "Again");
  EXPECT_FALSE(shows[1].request.anchor.has_value());

  // The extension's field was cleared: the card showing the browser's work is hidden.
  ASSERT_EQ(Send("POST", "/clear", R"({"client":"ext-1","revision":3})").status, 200);
  const auto hides = windows->Hides();
  ASSERT_EQ(hides.size(), 1u);
  EXPECT_EQ(hides[0].source, "browser");
  EXPECT_TRUE(hides[0].matched);
}

TEST_F(BrowserTest, LimitsCheckedBeforeSendingShowNothing) {
  windows.emplace(app);
  {
    std::lock_guard lock(app.mu);
    app.cfg.Provider = "mymemory";
    app.cfg.Source = "English";
    app.cfg.Target = "French";
  }
  Start(&*windows);
  const std::string request = R"({"client":"ext-1","revision":1,"id":"r1","origin":"https://example.com","text":")" +
                              std::string(600, 'a') + R"("})";
  auto answer = Send("POST", "/translate", request);
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.body.find("\"error\""), std::string::npos) << answer.body;
  EXPECT_TRUE(windows->Shows().empty());
}

TEST(BrowserAnchor, TruncatedToWholePixelsOrNoneWithoutHeight) {
  using browserbridge::Anchor;
  EXPECT_EQ(browserAnchor(Anchor{.x = 10.9, .y = -3.7, .width = 5.5, .height = 1.2, .caret = false}),
            (placement::Rect{10, -3, 5, 1}));
  EXPECT_EQ(browserAnchor(Anchor{.x = 1, .y = 2, .width = 3, .height = 0, .caret = false}), std::nullopt);
  EXPECT_EQ(browserAnchor(Anchor{.x = 1e300, .y = -1e300, .width = 3, .height = 4, .caret = false}),
            (placement::Rect{std::numeric_limits<int>::max(), std::numeric_limits<int>::min(), 3, 4}));
}

TEST_F(BrowserTest, WithoutABridgeReplacingDoesNothing) {
  app.status = "unchanged";
  replaceBrowser(app, true);
  EXPECT_EQ(app.status, "unchanged");
}

TEST_F(BrowserTest, AMalformedKeyLeavesNoBridgeAndTheFileAsItIs) {
  const std::string shortKey(63, 'a');
  WriteText(folder() / "browser-token", shortKey);
  startBrowserBridge(app, {.port = 0, .limits = {}, .windows = nullptr});
  EXPECT_EQ(app.bridge, nullptr);
  EXPECT_EQ(app.bridgeRunner, nullptr);
  EXPECT_EQ(app.status, "Could not pair with the browser: Invalid pairing key format");
  EXPECT_EQ(ReadText(folder() / "browser-token"), shortKey);
}

TEST_F(BrowserTest, ATakenPortLeavesNoBridge) {
  Start();
  App second(clock, store);
  second.path = dir / "other" / "settings.json";
  startBrowserBridge(second, {.port = port, .limits = {}, .windows = nullptr});
  EXPECT_EQ(second.bridge, nullptr);
  EXPECT_TRUE(second.status.starts_with("Browser bridge port unavailable: ")) << second.status;
  EXPECT_GT(second.status.size(), std::string("Browser bridge port unavailable: ").size());
}

TEST_F(BrowserTest, TheStopSignalClosesTheServer) {
  Start();
  EXPECT_EQ(Send("GET", "/settings?origin=https://example.com").status, 200);
  app.stop.Raise();
  // The port stops answering soon after.
  base::HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/settings";
  bool closed = false;
  for (int i = 0; i < 200 && !closed; ++i) {
    closed = !http.Do(base::CancelToken(), request, base::BodyOf200(0)).has_value();
    if (!closed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(closed);
}

TEST(TranslationConfigured, ByProvider) {
  struct Case {
    const char* provider;
    const char* endpoint;
    const char* model;
    bool configured;
  };
  const Case cases[] = {
      {"mymemory", "", "", true},
      {"official", "", "", true},
      {"openai", "http://x/v1", "m", true},
      {"", "http://x/v1", "m", true},
      {"openai", "http://x/v1", "", false},
      {"openai", "", "m", false},
      {"", "", "", false},
      {"local", "http://x/v1", "m", false},
      {"unknown", "http://x/v1", "m", false},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.Provider = c.provider;
    cfg.Endpoint = c.endpoint;
    cfg.Model = c.model;
    EXPECT_EQ(TranslationConfigured(cfg), c.configured) << c.provider << "|" << c.endpoint << "|" << c.model;
  }
}

TEST_F(BrowserTest, DiagnoseAsksTheRunningInstance) {
  app.status = "Ready";
  Start();
  auto running = RunningApp(folder(), port);
  ASSERT_TRUE(running.is_object()) << running.dump();
  EXPECT_EQ(running["status"], "Ready");

  config::Config cfg;  // MyMemory by default
  const std::string line = Diagnose(cfg, folder() / "settings.json", port);
  ASSERT_TRUE(line.ends_with("}\n")) << line;
  EXPECT_EQ(line.find('\n'), line.size() - 1);  // one line
  auto parsed = base::ParseJSON(line);
  ASSERT_TRUE(parsed) << line;
  EXPECT_EQ((*parsed)["running_app"]["status"], "Ready");
  EXPECT_EQ((*parsed)["platform"], "linux");
  EXPECT_EQ((*parsed)["translation_configured"], true);
}

TEST(Diagnose, WithoutARunningInstanceTheStaticFactsAndNull) {
  localize::Init();
  localize::SetLocale("en");
  TempDir dir;
  WriteText(dir / "browser-token", std::string(kKey) + "\n");
  config::Config cfg;
  cfg.Provider = "openai";
  cfg.Endpoint = "http://127.0.0.1:9/v1";
  EXPECT_EQ(Diagnose(cfg, dir / "settings.json", static_cast<std::uint16_t>(testing::ClosedPort())),
            "{\"permission_scope\":\"command_process\",\"permissions\":" +
                PermissionJSON(capture::CapturePermission()).dump() +
                ",\"platform\":\"linux\",\"race_enabled\":false,\"running_app\":null,"
                "\"translation_configured\":false}\n");
}

// A stand-in for the running program's bridge: it holds the key (or, as a squatter on the port,
// does not), opens sessions, checks the proof of "/diagnostics" and proves its answer.
class DiagnosticsPeer {
 public:
  explicit DiagnosticsPeer(bool holdsKey) {
    if (holdsKey) key_ = *browserbridge::proof::KeyFromHex(kKey);
    server_.emplace([this](httplib::Server& s) {
      s.Post("/hello", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu_);
        received_ += req.body;
        for (const auto& [name, value] : req.headers) received_ += name + ": " + value + "\n";
        const auto nonce = nlohmann::json::parse(req.body, nullptr, false).value("nonce", "");
        const std::string mine = browserbridge::proof::RandomText(32);
        session_ = browserbridge::proof::SessionKey(key_, nonce, mine);
        res.set_content(nlohmann::json{{"session", "s1"},
                                       {"nonce", mine},
                                       {"proof", browserbridge::proof::ProgramProof(key_, nonce, mine)}}
                            .dump(),
                        "application/json");
      });
      s.Get("/diagnostics", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu_);
        ++asked_;
        for (const auto& [name, value] : req.headers) received_ += name + ": " + value + "\n";
        const auto counter = browserbridge::proof::ParseCounter(req.get_header_value("X-Quillmere-Counter"));
        const bool proven =
            counter && browserbridge::proof::SameMac(req.get_header_value("X-Quillmere-Mac"),
                                                     browserbridge::proof::RequestMac(session_, "GET", "/diagnostics",
                                                                                      *counter, ""));
        res.status = proven ? status_ : 401;
        res.set_content(proven ? answer_ : "unauthorized\n", "application/json");
        const std::string mac = browserbridge::proof::AnswerMac(session_, counter.value_or(0), res.status, res.body);
        res.set_header("X-Quillmere-Mac", forged_ ? mac.substr(1) + "A" : mac);
      });
    });
  }
  std::uint16_t Port() const { return static_cast<std::uint16_t>(server_->Port()); }
  int Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  std::string Received() {
    std::lock_guard lock(mu_);
    return received_;
  }

  void Answer(int status, std::string body, bool forged = false) {
    std::lock_guard lock(mu_);
    status_ = status;
    answer_ = std::move(body);
    forged_ = forged;
  }

 private:
  int status_ = 200;
  std::string answer_;
  bool forged_ = false;
  std::mutex mu_;
  browserbridge::proof::Key key_{};  // all zero when it does not hold the pairing key
  browserbridge::proof::Key session_{};
  int asked_ = 0;
  std::string received_;
  std::optional<testing::LoopbackServer> server_;  // last: its handlers use the members above
};

TEST(Diagnose, AnythingButAProvenJSONObjectIsNull) {
  TempDir dir;
  DiagnosticsPeer peer(true);

  // No key file: nothing is asked.
  EXPECT_TRUE(RunningApp(dir.path(), peer.Port()).is_null());
  EXPECT_EQ(peer.Received(), "");

  WriteText(dir / "browser-token", "  " + std::string(kKey) + "\r\n");
  struct Case {
    int status;
    std::string body;
    bool forged;
    bool object;
  };
  const Case cases[] = {
      {200, R"({"status":"Ready"})", false, true},
      {200, R"({"status":"Ready"} trailing words)", false, true},  // the first value counts
      {200, R"({"status":"Ready"})", true, false},                 // an answer the program did not prove
      {200, "[1,2]", false, false},
      {200, "not json", false, false},
      {401, "unauthorized\n", false, false},
      {200, R"({"pad":")" + std::string(17000, 'x') + R"("})", false, false},  // past 16 KiB
  };
  for (const auto& c : cases) {
    peer.Answer(c.status, c.body, c.forged);
    EXPECT_EQ(RunningApp(dir.path(), peer.Port()).is_object(), c.object) << c.status << " " << c.body.substr(0, 40);
  }
  EXPECT_EQ(peer.Asked(), static_cast<int>(std::size(cases)));
  // The key itself (trimmed or not) never went out.
  EXPECT_EQ(peer.Received().find(std::string(kKey)), std::string::npos);
}

// Something else that took the port, without the key, cannot prove itself: it is never asked.
TEST(Diagnose, ASquatterOnThePortIsNotBelievedOrAsked) {
  TempDir dir;
  WriteText(dir / "browser-token", std::string(kKey));
  DiagnosticsPeer squatter(false);
  squatter.Answer(200, R"({"status":"Ready"})");
  EXPECT_TRUE(RunningApp(dir.path(), squatter.Port()).is_null());
  EXPECT_EQ(squatter.Asked(), 0);
  EXPECT_EQ(squatter.Received().find(std::string(kKey)), std::string::npos);
}

TEST(Diagnose, ASilentInstanceIsNullWithinASecond) {
  TempDir dir;
  WriteText(dir / "browser-token", std::string(kKey));
  testing::SilentServer silent;
  const auto port = static_cast<std::uint16_t>(std::stoi(silent.Base().substr(silent.Base().rfind(':') + 1)));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(RunningApp(dir.path(), port).is_null());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // bounded by the 1-second limit
}

}  // namespace
}  // namespace quillmere::app
