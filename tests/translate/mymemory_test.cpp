#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "localize/localize.hpp"
#include "support/loopback_server.hpp"
#include "translate/client.hpp"
#include "translate/cache.hpp"
#include "translate/providers.hpp"

namespace quillmere::translate {
namespace {

using testing::RecordingServer;

std::string Reply(const std::string& translated, const std::string& status = "200",
                  const std::string& details = "") {
  return R"({"responseData":{"translatedText":)" + nlohmann::json(translated).dump() +
         R"(,"match":1},"responseStatus":)" + status + R"(,"responseDetails":)" + nlohmann::json(details).dump() +
         R"(,"matches":[]})";
}

class MyMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    localize::Init();
    localize::SetLocale("en");
    ClearCache();
    server.Reply(200, Reply("Hello"));
    client.Provider = "mymemory";
    client.Endpoint = server.Base() + "/get";
    client.Source = "zh-CN";
    client.Target = "en";
  }
  void TearDown() override { ClearCache(); }

  std::expected<std::string, Error> Translate(const std::string& text, const std::string& before = "") {
    return TranslateWith(base::CancelToken(), text, before, client);
  }

  RecordingServer server;
  Client client;
};

TEST_F(MyMemory, SendsTheTextAndLanguagePairAsAQuery) {
  client.Endpoint = server.Base() + "/get?de=you%40example.com&mt=0&q=old";
  client.Source = "zh";  // an alias
  auto result = Translate(" 你好 & 再见 ", "context is never sent");
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(*result, "Hello");
  auto seen = server.Last();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.path, "/get");
  EXPECT_EQ(seen.body, "");
  // Keys in sorted order; the three own keys replace those of the address.
  EXPECT_EQ(seen.target,
            "/get?de=you%40example.com&langpair=zh-CN%7Cen&mt=1&q=+%E4%BD%A0%E5%A5%BD+%26+%E5%86%8D%E8%A7%81+");

  // Context is dropped before the cache key is built: the same entry serves any context.
  ASSERT_TRUE(Translate(" 你好 & 再见 ", "other context"));
  ASSERT_TRUE(Translate(" 你好 & 再见 "));
  EXPECT_EQ(server.Count(), 1u);
}

TEST_F(MyMemory, LocalChecksSendNothing) {
  struct Case {
    std::string name;
    std::string text;
    std::string source, target;
    std::string key;
    bool limit;
  } cases[] = {
      {"501 bytes", std::string(501, 'a'), "en", "fr", "error.inputTooLong", true},
      {"167 Chinese characters", [] {
         std::string s;
         for (int i = 0; i < 167; ++i) s += "字";
         return s;
       }(), "zh-CN", "en", "error.inputTooLong", true},
      {"two lines", "one\ntwo", "en", "fr", "error.multiline", true},
      {"carriage return inside", "one\rtwo", "en", "fr", "error.multiline", true},
      {"auto with English", "Hello there", "auto", "fr", "error.autoSourceUnavailable", false},
      {"auto with Han only", "你好", "auto", "en", "error.autoSourceUnavailable", false},
      {"bad source", "Hello", "auto-detect!", "fr", "error.badLanguageCode", false},
      {"bad target", "Hello", "en", "Klingonese", "error.badLanguageCode", false},
  };
  for (const auto& c : cases) {
    client.Source = c.source;
    client.Target = c.target;
    auto result = Translate(c.text);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().key, c.key) << c.name;
    EXPECT_EQ(result.error().IsLimit(), c.limit) << c.name;
    EXPECT_EQ(result.error().Text(), localize::T(c.key)) << c.name;
  }
  EXPECT_EQ(server.Count(), 0u);
}

TEST_F(MyMemory, EdgesOfTheLocalChecksThatPass) {
  client.Source = "en";
  client.Target = "fr";
  ASSERT_TRUE(Translate(std::string(500, 'a')));  // exactly 500 bytes
  ASSERT_TRUE(Translate("\n one line \r\n"));      // breaks only at the ends
  client.Source = "auto";
  ASSERT_TRUE(Translate("こんにちは、世界"));  // kana with Han
  EXPECT_EQ(server.Last().params.find("langpair")->second, "ja|fr");
  client.Source = "Pt-Br";  // a well-formed code the table does not know passes through
  ASSERT_TRUE(Translate("Olá"));
  EXPECT_EQ(server.Last().params.find("langpair")->second, "Pt-Br|fr");
  EXPECT_EQ(server.Count(), 4u);

  // Equal languages give the text back as it is, without a request.
  client.Source = "English";
  client.Target = "en";
  auto same = Translate("  Hello  ");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, "  Hello  ");
  EXPECT_EQ(server.Count(), 4u);
}

TEST_F(MyMemory, RepliesAndTheirFailures) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string expected;  // the translation, or the error text when fails
    bool fails;
  } cases[] = {
      {"numeric status", 200, Reply("Hello"), "Hello", false},
      {"text status", 200, Reply("Hello", "\"200\""), "Hello", false},
      {"escaped brackets", 200, Reply("a &lt;b&gt; &amp; &#39;c&#x27; &hearts; &NotEqualTilde;"),
       "a <b> & 'c' \u2665 \u2242\u0338", false},
      {"g tags", 200, Reply(R"(<g id="1">Hello</g> <G>world</G><gx>)"), "Hello world<gx>", false},
      {"only tags", 200, Reply("<g id=\"1\"> </g>"), "MyMemory returned an empty translation", true},
      {"details", 200, Reply("", "403", "  INVALID LANGUAGE PAIR  "), "MyMemory: INVALID LANGUAGE PAIR", true},
      {"long details", 200, Reply("", "429", std::string(300, 'x')), "MyMemory: " + std::string(200, 'x'), true},
      {"no details", 200, Reply("", "403"), "MyMemory translation failed (responseStatus=403)", true},
      {"text failure status", 200, Reply("", "\"403\""), "MyMemory translation failed (responseStatus=\"403\")",
       true},
      {"status missing", 200, R"({"responseData":{"translatedText":"x"}})",
       "MyMemory translation failed (responseStatus=)", true},
      {"HTTP status", 502, Reply("Hello"), "MyMemory returned HTTP 502", true},
      {"not JSON", 200, "<html>busy</html>", "Could not parse MyMemory's response", true},
      {"wrong type", 200, R"({"responseData":{"translatedText":5},"responseStatus":200})",
       "Could not parse MyMemory's response", true},
      {"over 1 MiB", 200, Reply(std::string(1 << 20, 'a')), "Could not parse MyMemory's response", true},
  };
  client.Source = "en";
  client.Target = "fr";
  for (const auto& c : cases) {
    ClearCache();
    server.Reply(c.status, c.body);
    auto result = Translate("Hi");
    if (c.fails) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().Text(), c.expected) << c.name;
      EXPECT_FALSE(result.error().IsLimit()) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name << ": " << result.error().Text();
      EXPECT_EQ(*result, c.expected) << c.name;
    }
  }
}

TEST_F(MyMemory, AddressAndTransportFailures) {
  client.Source = "en";
  client.Target = "fr";
  for (const char* address : {"not an address", "ftp://example.com/get", "http://", "http:// bad host/get"}) {
    client.Endpoint = address;
    auto result = Translate("Hi");
    ASSERT_FALSE(result) << address;
    EXPECT_EQ(result.error().key, "error.badEndpoint") << address;
  }
  client.Endpoint = "http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/get";
  auto refused = Translate("Hi");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "Could not reach MyMemory");
  EXPECT_FALSE(refused.error().cause);
  EXPECT_EQ(DefaultMyMemoryURL(), QUILLMERE_MYMEMORY_URL);
}

}  // namespace
}  // namespace quillmere::translate
