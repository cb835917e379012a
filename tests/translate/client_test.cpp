#include "translate/client.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <atomic>
#include <memory>
#include <thread>

#include "localize/localize.hpp"
#include "support/loopback_server.hpp"
#include "translate/cache.hpp"

namespace quillmere::translate {
namespace {

using namespace std::chrono_literals;
using testing::RecordingServer;

std::string chat(const std::string& content) {
  return nlohmann::json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump();
}

class TranslateClient : public ::testing::Test {
 protected:
  void SetUp() override {
    localize::Init();
    localize::SetLocale("en");
    ClearCache();
    server.Reply(200, chat("Bonjour"));
    client.Provider = "openai";
    client.Endpoint = server.Base() + "/v1";
    client.Model = "m1";
    client.Target = "fr";
  }
  void TearDown() override { ClearCache(); }

  std::expected<std::string, Error> Translate(const std::string& text, const std::string& before = "") {
    return TranslateWith(base::CancelToken(), text, before, client);
  }

  RecordingServer server;
  Client client;
};

TEST_F(TranslateClient, SendsTheChatRequestToTheEndpointWithoutTrailingSlashes) {
  for (const char* provider : {"openai", ""}) {
    for (const char* slashes : {"", "/", "///"}) {
      ClearCache();
      client.Provider = provider;
      client.Endpoint = server.Base() + "/v1" + slashes;
      client.APIKey = "sk-secret";
      auto result = Translate("Hello");
      ASSERT_TRUE(result) << result.error().Text();
      EXPECT_EQ(*result, "Bonjour");
      auto seen = server.Last();
      EXPECT_EQ(seen.method, "POST");
      EXPECT_EQ(seen.path, "/v1/chat/completions") << slashes;
      EXPECT_EQ(seen.Header("Content-Type"), "application/json");
      EXPECT_EQ(seen.Header("Authorization"), "Bearer sk-secret");
      auto body = nlohmann::json::parse(seen.body);
      EXPECT_EQ(body["model"], "m1");
      ASSERT_EQ(body["messages"].size(), 2u);
      EXPECT_EQ(body["messages"][0]["role"], "system");
      EXPECT_EQ(body["messages"][1]["role"], "user");
      EXPECT_EQ(body["messages"][1]["content"], "Hello");
    }
  }

  // Without a key there is no Authorization header at all.
  ClearCache();
  client.APIKey.clear();
  ASSERT_TRUE(Translate("Hello"));
  EXPECT_FALSE(server.Last().HasHeader("Authorization"));
}

TEST_F(TranslateClient, CleansTheReplyAndDropsATranslatedCopyOfTheContext) {
  server.Reply(200, chat("  <text>\nBonjour\n</text>  "));
  auto tagged = Translate("Hello", "Earlier words");
  ASSERT_TRUE(tagged) << tagged.error().Text();
  EXPECT_EQ(*tagged, "Bonjour");

  server.Reply(200, chat("Ligne un\nLigne deux\nBonjour"));
  auto guarded = Translate("Hello", "Line one\nLine two");
  ASSERT_TRUE(guarded);
  EXPECT_EQ(*guarded, "Bonjour");
}

TEST_F(TranslateClient, FailuresCarryTheCatalogTexts) {
  struct Case {
    std::string name;
    std::function<void(Client&, RecordingServer&)> arrange;
    std::string text;
    std::string message;  // the whole text, or its beginning when prefix is set
    bool prefix = false;
    bool sends = true;
  } cases[] = {
      {"no model", [](Client& c, RecordingServer&) { c.Model.clear(); }, "Hello",
       "Set the translation endpoint and model first", false, false},
      {"no endpoint", [](Client& c, RecordingServer&) { c.Endpoint.clear(); }, "Hello",
       "Set the translation endpoint and model first", false, false},
      {"unknown provider", [](Client& c, RecordingServer&) { c.Provider = "deepl"; }, "Hello",
       "Unknown translation service", false, false},
      {"blank text first", [](Client& c, RecordingServer&) { c.Provider = "deepl"; }, " \n\t\r\n ",
       "Enter some text to translate", false, false},
      {"status", [](Client&, RecordingServer& s) { s.Reply(500, "{}"); }, "Hello",
       "Translation service returned HTTP 500"},
      {"not JSON", [](Client&, RecordingServer& s) { s.Reply(200, "<html>"); }, "Hello", "Malformed response: ",
       true},
      {"wrong type", [](Client&, RecordingServer& s) { s.Reply(200, R"({"choices":[{"message":{"content":7}}]})"); },
       "Hello", "Malformed response: ", true},
      {"over 1 MiB",
       [](Client&, RecordingServer& s) {
         s.Reply(200, R"({"choices":[{"message":{"content":")" + std::string(1 << 20, 'a') + R"("}}]})");
       },
       "Hello", "Malformed response: ", true},
      {"no choices", [](Client&, RecordingServer& s) { s.Reply(200, R"({"choices":[]})"); }, "Hello",
       "The service returned no translation"},
      {"blank content", [](Client&, RecordingServer& s) { s.Reply(200, chat(" \n ")); }, "Hello",
       "The service returned no translation"},
  };
  for (auto& c : cases) {
    ClearCache();
    Client probe = client;
    RecordingServer& s = server;
    c.arrange(probe, s);
    const auto before = server.Count();
    auto result = TranslateWith(base::CancelToken(), c.text, "", probe);
    ASSERT_FALSE(result) << c.name;
    if (c.prefix) {
      EXPECT_TRUE(result.error().Text().starts_with(c.message)) << c.name << ": " << result.error().Text();
      EXPECT_GT(result.error().Text().size(), c.message.size()) << c.name << ": the cause follows";
    } else {
      EXPECT_EQ(result.error().Text(), c.message) << c.name;
    }
    EXPECT_EQ(server.Count() - before, c.sends ? 1u : 0u) << c.name;
    server.Reply(200, chat("Bonjour"));
  }

  // A failure is never cached: the next call asks again.
  const auto sent = server.Count();
  server.Reply(503, "{}");
  ASSERT_FALSE(Translate("Retry me"));
  server.Reply(200, chat("Réessaie"));
  EXPECT_EQ(Translate("Retry me").value_or(""), "Réessaie");
  EXPECT_EQ(server.Count() - sent, 2u);
}

TEST_F(TranslateClient, RequestsThatCannotBeBuiltFailWithTheRequestFailedPrefix) {
  struct Case {
    std::string name;
    std::function<void(Client&)> arrange;
    std::string cause;
  } cases[] = {
      {"no scheme", [](Client& c) { c.Endpoint = "api.example.com/v1"; }, "must begin with http:// or https://"},
      {"unsupported scheme", [](Client& c) { c.Endpoint = "ftp://127.0.0.1/v1"; },
       "unsupported protocol scheme \"ftp\""},
      {"key with a line break", [](Client& c) { c.APIKey = "sk-secret\r\nX-Injected: 1"; },
       "\"Authorization\" holds a line break"},
      {"key with a line feed", [](Client& c) { c.APIKey = "sk-secret\n"; }, "\"Authorization\" holds a line break"},
  };
  for (const auto& c : cases) {
    ClearCache();
    Client probe = client;
    c.arrange(probe);
    auto result = TranslateWith(base::CancelToken(), "Hello", "", probe);
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(result.error().Text().starts_with("Translation request failed: ")) << c.name << ": "
                                                                                   << result.error().Text();
    EXPECT_NE(result.error().Text().find(c.cause), std::string::npos) << c.name << ": " << result.error().Text();
    EXPECT_EQ(result.error().Text().find("sk-secret"), std::string::npos) << c.name;
    EXPECT_TRUE(result.error().cause) << c.name;
  }
  EXPECT_EQ(server.Count(), 0u);
}

TEST_F(TranslateClient, TransportFailuresKeepTheirCause) {
  const std::string closed = std::to_string(testing::ClosedPort());
  client.Endpoint = "http://127.0.0.1:" + closed;
  auto refused = Translate("Hello");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("Translation request failed: ")) << refused.error().Text();
  ASSERT_TRUE(refused.error().cause);
  EXPECT_FALSE(refused.error().Canceled());

  // A key written into the address as its user name or password is never shown.
  client.Endpoint = "http://user:sk-secret@127.0.0.1:" + closed + "/v1";
  auto hidden = Translate("Hello");
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().Text().find("sk-secret"), std::string::npos) << hidden.error().Text();
  EXPECT_NE(hidden.error().Text().find("\"http://127.0.0.1:" + closed + "/v1/chat/completions\""), std::string::npos)
      << hidden.error().Text();

  // A request waiting at the server ends as soon as the caller cancels it.
  auto over = std::make_shared<std::atomic<bool>>(false);
  server.Reply([over](const httplib::Request&, httplib::Response& res) {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!*over && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
    res.status = 503;
  });
  struct Release {
    std::shared_ptr<std::atomic<bool>> over;
    ~Release() { *over = true; }
  } release{over};
  client.Endpoint = server.Base() + "/v1";
  base::CancelToken token;
  std::chrono::steady_clock::time_point cancelledAt;
  std::jthread canceller([&] {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (server.Count() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
    cancelledAt = std::chrono::steady_clock::now();
    token.Cancel();
  });
  auto cancelled = TranslateWith(token, "Hello", "", client);
  const auto ended = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(server.Count(), 1u);
  EXPECT_TRUE(cancelled.error().Canceled());
  EXPECT_TRUE(cancelled.error().Text().starts_with("Translation request failed: "));
  // Well before the shared client's own limit of 25 seconds.
  EXPECT_LT(ended - cancelledAt, 1s);
}

TEST_F(TranslateClient, RepeatedRequestsComeFromTheCacheUntilAKeyFieldChanges) {
  ASSERT_TRUE(Translate("Hello", "ctx"));
  client.APIKey = "another key";  // not part of the key
  ASSERT_TRUE(Translate("Hello", "ctx"));
  EXPECT_EQ(server.Count(), 1u);

  const std::function<void(Client&)> changes[] = {
      [](Client& c) { c.Model = "m2"; },
      [](Client& c) { c.Target = "de"; },
      [](Client& c) { c.Source = "en"; },
      [](Client& c) { c.Glossary = "Hello => Salut"; },
      [](Client& c) { c.Style = "casual"; },
      [](Client& c) { c.Endpoint += "/"; },
  };
  std::size_t expected = 1;
  for (const auto& change : changes) {
    change(client);
    ASSERT_TRUE(Translate("Hello", "ctx"));
    EXPECT_EQ(server.Count(), ++expected);
  }
  ASSERT_TRUE(Translate("Hello", "other context"));
  EXPECT_EQ(server.Count(), ++expected);
  ASSERT_TRUE(Translate("Hello ", "other context"));  // the text is keyed untrimmed
  EXPECT_EQ(server.Count(), ++expected);
}

TEST_F(TranslateClient, CustomStyleLengthIsCheckedForTheOfficialServiceOnly) {
  client.Style = "custom";
  client.CustomStyle = std::string(250, 'x');
  client.CustomStyle.replace(0, 1, "é");  // code points count, not bytes

  client.Provider = "official";  // not signed in: the length check passes, the next check fails
  auto accepted = Translate("Hello");
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().key, "account.signInRequired");

  client.CustomStyle += "x";
  auto refused = Translate("Hello");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "Custom style must be 250 characters or fewer.");

  client.Provider = "openai";
  auto ignored = Translate("Hello");
  ASSERT_TRUE(ignored) << ignored.error().Text();
  EXPECT_EQ(nlohmann::json::parse(server.Last().body).dump().find("xxxx"), std::string::npos);
}

// An on-device engine that counts its calls and answers as told.
class CountingEngine final : public LocalService {
 public:
  std::expected<LocalLanguageStatus, Error> Prepare(const base::CancelToken&, const std::string&,
                                                    const std::string&) override {
    return "installed";
  }
  std::expected<LocalLanguageStatus, Error> Status(const base::CancelToken&, const std::string&,
                                                   const std::string&) override {
    return "installed";
  }
  std::expected<std::string, Error> Translate(const base::CancelToken& cancel, const std::string& source,
                                              const std::string& target, const std::string& text) override {
    ++calls;
    hadDeadline = cancel.EarliestDeadline().has_value();
    if (fail) return std::unexpected(Error::Message("engine busy"));
    return source + ">" + target + ":" + text;
  }
  int calls = 0;
  bool hadDeadline = false;
  bool fail = false;
};

TEST_F(TranslateClient, TheLocalEngine) {
  client.Provider = "local";
  client.Source = "en";
  auto unavailable = Translate("Hello");
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().kind, ErrorKind::LocalSetup);
  EXPECT_EQ(unavailable.error().Text(), "macOS system translation requires macOS 15 or later.");
  for (auto* call : {&LocalStatus, &PrepareLocalLanguages}) {
    auto status = call(base::CancelToken(), "en", "fr");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().key, "error.local.platform");
    EXPECT_EQ(status.error().kind, ErrorKind::Plain);
  }

  auto engine = std::make_shared<CountingEngine>();
  client.Local = engine;
  auto first = Translate("Hello", "context is not sent");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "en>fr:Hello");
  EXPECT_TRUE(engine->hadDeadline);
  ASSERT_TRUE(Translate("Hello", "other context"));  // same cache entry: no context for this engine
  EXPECT_EQ(engine->calls, 1);

  engine->fail = true;
  auto failed = Translate("Bye");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "engine busy");
  EXPECT_EQ(server.Count(), 0u);
}

TEST(NormalizeStyle, KeepsOnlyTheNamedStyles) {
  for (const char* kept : {"business", "faithful", "casual", "custom"}) EXPECT_EQ(NormalizeStyle(kept), kept);
  for (const char* dropped : {"", "natural", "Business", " casual", "formal"}) {
    EXPECT_EQ(NormalizeStyle(dropped), "") << dropped;
  }
}

}  // namespace
}  // namespace quillmere::translate
