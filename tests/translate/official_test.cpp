#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "localize/localize.hpp"
#include "support/loopback_server.hpp"
#include "support/manual_clock.hpp"
#include "translate/client.hpp"
#include "translate/cache.hpp"
#include "translate/providers.hpp"

namespace quillmere::translate {
namespace {

using namespace std::chrono_literals;
using testing::RecordingServer;

class Official : public ::testing::Test {
 protected:
  void SetUp() override {
    localize::Init();
    localize::SetLocale("en");
    ClearCache();
    // The remembered capabilities outlive each test, keyed by address, and a later server may get
    // an earlier one's port: every test starts past the lifetime of anything remembered before.
    clock.Advance(kPastEveryAnswer);
    setCapabilityClock(&clock);
    Answer(200, R"({"style_version":1})", 200, R"({"translation":"Hello","style_version":0})");
    client.Provider = "official";
    client.Endpoint = server.Base() + "/";
    client.Session = "opaque.session-token";
    client.Source = "auto";
    client.Target = "en";
  }
  void TearDown() override {
    setCapabilityClock(nullptr);
    ClearCache();
  }

  // How the service answers its two calls.
  void Answer(int capabilityStatus, std::string capability, int translateStatus, std::string translation) {
    server.Reply([=](const httplib::Request& req, httplib::Response& res) {
      const bool caps = req.path == "/api/quillmere/capabilities";
      res.status = caps ? capabilityStatus : translateStatus;
      res.set_content(caps ? capability : translation, "application/json");
    });
  }
  std::size_t Calls(const std::string& path) {
    std::size_t n = 0;
    for (const auto& seen : server.Requests()) n += seen.path == path ? 1u : 0u;
    return n;
  }
  std::expected<std::string, Error> Translate(const std::string& text, const std::string& before = "") {
    ClearCache();
    return TranslateWith(base::CancelToken(), text, before, client);
  }

  // Past the longest time an answer is remembered.
  static constexpr auto kPastEveryAnswer = 301s;

  // One clock for all the tests, so that time only moves on.
  static inline testing::ManualClock clock;
  RecordingServer server;
  Client client;
};

TEST_F(Official, SendsTheTenMembersWithTheSessionToken) {
  client.Glossary = "cat => Katze\ndog = Hund\nbird → Vogel";
  client.CustomStyle = "like a pirate";
  client.EnglishVariant = "british";  // target "ja" below: no preference, still sent
  client.Target = "Japanese";
  auto result = Translate("a cat and a dog", "before text");
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(*result, "Hello");
  EXPECT_EQ(Calls("/api/quillmere/capabilities"), 0u);  // default style, no preference that applies

  auto seen = server.Last();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/api/quillmere/translate");
  EXPECT_EQ(seen.Header("Authorization"), "opaque.session-token");
  EXPECT_EQ(seen.Header("Content-Type"), "application/json");
  const auto body = nlohmann::json::parse(seen.body);
  const nlohmann::json expected = {
      {"text", "a cat and a dog"}, {"before", "before text"},   {"source", ""},
      {"target", "ja"},            {"glossary", "cat = Katze\ndog = Hund"}, {"style", ""},
      {"custom_style", ""},        {"english_variant", "british"}, {"japanese_register", ""},
      {"korean_register", ""}};
  EXPECT_EQ(body, expected);

  Answer(200, R"({"style_version":1})", 200, R"({"translation":"Hello","style_version":1})");
  client.Source = "Japanese";
  client.Style = "custom";
  ASSERT_TRUE(Translate("x"));
  auto custom = nlohmann::json::parse(server.Last().body);
  EXPECT_EQ(custom["source"], "ja");
  EXPECT_EQ(custom["style"], "custom");
  EXPECT_EQ(custom["custom_style"], "like a pirate");
  client.Source = "xx-Unknown";
  client.Style = "natural";
  ASSERT_TRUE(Translate("x"));
  auto plain = nlohmann::json::parse(server.Last().body);
  EXPECT_EQ(plain["source"], "xx-Unknown");
  EXPECT_EQ(plain["style"], "");
}

TEST_F(Official, AServiceWithoutStyleSupportIsRefusedAndRemembered) {
  Answer(404, "", 200, R"({"translation":"Hello","style_version":0})");
  client.Style = "casual";
  for (int i = 0; i < 2; ++i) {
    auto result = Translate("Bonjour");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(),
              "The official translation service needs an update before it can apply this style or language preference.");
  }
  EXPECT_EQ(Calls("/api/quillmere/capabilities"), 1u);  // the second came from the 30-second memory
  EXPECT_EQ(Calls("/api/quillmere/translate"), 0u);

  clock.Advance(31s);
  Answer(200, R"({"style_version":2})", 200, R"({"translation":"Hi","style_version":2})");
  auto later = Translate("Bonjour");
  ASSERT_TRUE(later) << later.error().Text();
  EXPECT_EQ(*later, "Hi");
  clock.Advance(299s);  // a positive answer holds for 5 minutes
  ASSERT_TRUE(Translate("Salut"));
  EXPECT_EQ(Calls("/api/quillmere/capabilities"), 2u);
  clock.Advance(2s);
  ASSERT_TRUE(Translate("Salut"));
  EXPECT_EQ(Calls("/api/quillmere/capabilities"), 3u);
}

TEST_F(Official, PreferencesAndTheServicesAnswers) {
  struct Case {
    std::string name;
    std::function<void(Client&)> prefer;
    int capsStatus;
    std::string caps;
    int status;
    std::string reply;
    std::string expected;  // the translation, or the error text
    bool fails;
  } cases[] = {
      {"old service translating with a preference", [](Client& c) { c.EnglishVariant = "american"; }, 200,
       R"({"style_version":1})", 200, R"({"translation":"Hello","style_version":0})",
       localize::T("error.officialStyleUnavailable"), true},
      {"capability says no", [](Client& c) { c.Style = "business"; }, 200, R"({"style_version":0})", 200,
       R"({"translation":"Hello","style_version":1})", localize::T("error.officialStyleUnavailable"), true},
      {"capability undecodable", [](Client& c) { c.Style = "business"; }, 200, "{oops", 200, "{}",
       "Malformed response: ", true},
      {"capability over 4 KiB", [](Client& c) { c.Style = "business"; }, 200,
       R"({"style_version":1,"pad":")" + std::string(5000, ' ') + "\"}", 200, "{}", "Malformed response: ", true},
      {"capability status", [](Client& c) { c.Style = "business"; }, 500, "", 200, "{}",
       "Official translation failed (HTTP 500)", true},
      {"wrapped reply", [](Client& c) { c.Style = "faithful"; }, 200, R"({"style_version":3})", 200,
       R"({"translation":"```text\nHello\n```","style_version":3})", "Hello", false},
      {"empty translation", [](Client&) {}, 200, "", 200, R"({"translation":"  "})",
       "The service returned no translation", true},
      {"expired session", [](Client&) {}, 200, "", 401, "{}", "Session expired. Sign in again.", true},
      {"disabled account (403)", [](Client&) {}, 200, "", 403, R"({"code":"disabled"})", "Account disabled", true},
      {"disabled account (429)", [](Client&) {}, 200, "", 429, R"({"code":"disabled"})", "Account disabled", true},
      {"unverified", [](Client&) {}, 200, "", 403, "not json", "Verify your email to use official translation",
       true},
      {"rate limited", [](Client&) {}, 200, "", 429, R"({"code":"quota"})", "Official translation failed (HTTP 429)",
       true},
      {"server error", [](Client&) {}, 200, "", 502, "", "Official translation failed (HTTP 502)", true},
  };
  for (const auto& c : cases) {
    clock.Advance(kPastEveryAnswer);  // nothing remembered from the case before
    RecordingServer fresh;
    fresh.Reply([&](const httplib::Request& req, httplib::Response& res) {
      const bool caps = req.path == "/api/quillmere/capabilities";
      res.status = caps ? c.capsStatus : c.status;
      res.set_content(caps ? c.caps : c.reply, "application/json");
    });
    Client probe = client;
    probe.Endpoint = fresh.Base();
    c.prefer(probe);
    ClearCache();
    auto result = TranslateWith(base::CancelToken(), "Bonjour", "", probe);
    if (c.fails) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_TRUE(result.error().Text().starts_with(c.expected)) << c.name << ": " << result.error().Text();
    } else {
      ASSERT_TRUE(result) << c.name << ": " << result.error().Text();
      EXPECT_EQ(*result, c.expected) << c.name;
    }
  }
}

TEST_F(Official, NotSignedInOrUnreachable) {
  client.Session.clear();
  auto signedOut = Translate("Bonjour");
  ASSERT_FALSE(signedOut);
  EXPECT_EQ(signedOut.error().Text(), "Sign in to use official translation");
  EXPECT_EQ(server.Count(), 0u);

  // A stored token edited by hand into two lines is never sent, nor shown.
  client.Session = "opaque.session-token\r\nX-Injected: 1";
  auto broken = Translate("Bonjour");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().Text().find("\"Authorization\" holds a line break"), std::string::npos)
      << broken.error().Text();
  EXPECT_EQ(broken.error().Text().find("session-token"), std::string::npos);
  EXPECT_EQ(server.Count(), 0u);

  client.Session = "t";
  client.Endpoint = "http://127.0.0.1:" + std::to_string(testing::ClosedPort());
  auto plain = Translate("Bonjour");
  ASSERT_FALSE(plain);
  ASSERT_TRUE(plain.error().cause);  // the HTTP client's own message
  EXPECT_EQ(plain.error().Text(), plain.error().cause->message);
  client.Style = "casual";
  auto checked = Translate("Bonjour");
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().Text().starts_with("Translation request failed: ")) << checked.error().Text();
}

}  // namespace
}  // namespace quillmere::translate
