#include "app/app.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "app/diagnostics.hpp"
#include "app/identity.hpp"
#include "app/translation.hpp"
#include "support/fixtures.hpp"
#include "support/manual_clock.hpp"
#include "support/memory_credentials.hpp"

namespace quillmere::app {
namespace {

using namespace std::chrono_literals;
using testing::ReadText;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteText;

class Saving : public ::testing::Test {
 protected:
  Saving() : app(clock, store) {
    app.path = dir / "settings.json";
    app.redrawSettings = [this] { ++redraws; };
  }
  void setTarget(const std::string& target) {
    std::lock_guard lock(app.mu);
    app.cfg.Target = target;
  }

  TempDir dir;
  testing::ManualClock clock;
  testing::MemoryCredentials store;
  App app;
  int redraws = 0;
};

TEST_F(Saving, ChangesWithinThePauseGiveOneWrite) {
  setTarget("French");
  app.scheduleSave();
  clock.Advance(150ms);
  setTarget("German");
  app.scheduleSave();
  clock.Advance(150ms);
  setTarget("Japanese");
  app.scheduleSave();
  clock.Advance(399ms);
  EXPECT_FALSE(std::filesystem::exists(app.path));
  clock.Advance(1ms);
  ASSERT_TRUE(std::filesystem::exists(app.path));
  EXPECT_EQ(config::Load(app.path)->Target, "Japanese");
  std::filesystem::remove(app.path);
  clock.Advance(10s);
  EXPECT_FALSE(std::filesystem::exists(app.path));
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST_F(Saving, FlushWritesOnlyAPendingSave) {
  app.flushSave();
  EXPECT_FALSE(std::filesystem::exists(app.path));
  setTarget("French");
  app.scheduleSave();
  app.flushSave();
  EXPECT_EQ(config::Load(app.path)->Target, "French");
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST_F(Saving, FailureReachesTheStatusLine) {
  testing::LogCapture log;
  {
    std::lock_guard lock(app.mu);
    app.cfg.DelayMS = 100;
  }
  app.saveNow();
  EXPECT_EQ(app.status, "Could not save settings: The pause must be between 300 and 5000 ms");
  EXPECT_EQ(redraws, 1);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_TRUE(log.Lines()[0].ends_with(" " + app.status + "\n"));
  EXPECT_FALSE(std::filesystem::exists(app.path));
}

// Start-up with a throwaway configuration folder and no program variables from outside.
class Startup : public ::testing::Test {
 protected:
  void TearDown() override { localize::SetLocale("en"); }
  std::filesystem::path settings() const { return dir / "Quillmere" / "settings.json"; }

  TempDir dir;
  ScopedEnv xdg{"XDG_CONFIG_HOME", dir.path().string()};
  ScopedEnv config{"QUILLMERE_CONFIG", std::nullopt}, endpoint{"QUILLMERE_ENDPOINT", std::nullopt},
      model{"QUILLMERE_MODEL", std::nullopt}, key{"QUILLMERE_API_KEY", std::nullopt},
      oldConfig{"VELLUMTIDE_CONFIG", std::nullopt}, oldEndpoint{"VELLUMTIDE_ENDPOINT", std::nullopt},
      oldModel{"VELLUMTIDE_MODEL", std::nullopt}, oldKey{"VELLUMTIDE_API_KEY", std::nullopt};
  testing::ManualClock clock;
  testing::MemoryCredentials store;
};

TEST_F(Startup, AnInvalidFileStartsWithDefaults) {
  WriteText(settings(), R"({"delay_ms": 100, "target": "French"})");
  auto s = LoadStartSettings();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->path, settings());
  EXPECT_EQ(s->cfg, config::Config{});
  ASSERT_TRUE(s->loadError.has_value());
  EXPECT_EQ(localize::T("status.settingsRead", *s->loadError),
            "Could not read settings: The pause must be between 300 and 5000 ms");
  EXPECT_FALSE(s->separateConfig);
}

TEST_F(Startup, AFileThatCouldNotBeReadIsKeptAsideByTheFirstSave) {
  const std::string bad =
      R"({"delay_ms": 100, "glossary": "cat => 猫", "endpoint": "http://e", "model": "m", )"
      R"("api_key": "sk-old"})";
  const auto aside = dir / "Quillmere" / "settings.json.bad";
  for (const std::string earlier : {"", "an earlier bad file"}) {
    if (!earlier.empty()) WriteText(aside, earlier);
    WriteText(settings(), bad);
    std::filesystem::permissions(settings(), std::filesystem::perms::all);
    auto a = CreateApp(*LoadStartSettings(), clock, store);
    EXPECT_EQ(a->cfg, config::Config{});  // nothing to carry over: the key stays in the file
    testing::LogCapture log;
    {
      std::lock_guard lock(a->mu);
      a->cfg.Target = "German";
    }
    a->scheduleSave();
    clock.Advance(400ms);
    EXPECT_EQ(ReadText(aside), bad);
    EXPECT_EQ(testing::Mode(aside), 0600u);
    EXPECT_EQ(config::Load(settings())->Target, "German");
    EXPECT_EQ(a->status, "The settings file that could not be read was kept as " + aside.string());
    ASSERT_EQ(log.Lines().size(), 2u);
    EXPECT_TRUE(log.Lines()[0].ends_with(
        " config: the settings file that could not be read is now " + aside.string() + "\n"))
        << log.Lines()[0];

    // Later saves replace only the file they wrote.
    {
      std::lock_guard lock(a->mu);
      a->cfg.Target = "French";
    }
    a->saveNow();
    EXPECT_EQ(ReadText(aside), bad);
    EXPECT_EQ(config::Load(settings())->Target, "French");
  }
}

TEST_F(Startup, AFileThatCannotBeMovedAsideIsNotOverwritten) {
  const std::string bad = R"({"delay_ms": 100, "glossary": "cat => 猫"})";
  WriteText(settings(), bad);
  WriteText(dir / "Quillmere" / "settings.json.bad" / "in-the-way", "x");  // a folder there
  auto a = CreateApp(*LoadStartSettings(), clock, store);
  a->saveNow();
  EXPECT_EQ(ReadText(settings()), bad);
  EXPECT_TRUE(a->status.starts_with("Could not save settings: rename ")) << a->status;
  // A file that vanished meanwhile leaves nothing to keep: the save goes ahead.
  std::filesystem::remove(settings());
  a->saveNow();
  EXPECT_EQ(config::Load(settings())->Target, "English");
  EXPECT_FALSE(std::filesystem::exists(dir / "Quillmere" / "settings.json.bad" / "settings.json"));
}

TEST_F(Startup, EnvironmentOverridesApplyForThisRun) {
  WriteText(settings(), R"({"schema": 2, "provider": "mymemory", "locale": "zh_TW"})");
  ScopedEnv e("QUILLMERE_ENDPOINT", "http://127.0.0.1:9/v1");
  auto s = LoadStartSettings();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->cfg.Provider, "openai");
  EXPECT_EQ(s->cfg.Endpoint, "http://127.0.0.1:9/v1");
  EXPECT_EQ(s->cfg.Locale, "zh-Hant");
  EXPECT_EQ(localize::Current(), "zh-Hant");
  EXPECT_FALSE(s->loadError.has_value());

  ScopedEnv m("VELLUMTIDE_MODEL", "m-1");
  ScopedEnv named("QUILLMERE_CONFIG", (dir / "other.json").string());
  s = LoadStartSettings();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->path, dir / "other.json");
  EXPECT_TRUE(s->separateConfig);
  EXPECT_EQ(s->cfg.Model, "m-1");
  EXPECT_EQ(s->cfg.Provider, "openai");
}

TEST_F(Startup, AnUnsupportedInterfaceLanguageIsDropped) {
  WriteText(settings(), R"({"locale": "sv"})");
  localize::SetLocale("ja");
  auto s = LoadStartSettings();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->cfg.Locale, "");
  EXPECT_EQ(localize::Current(), "ja");
}

TEST_F(Startup, AKeyInAnOldFileMovesToTheCredentialStore) {
  WriteText(settings(), R"({"endpoint": "http://e", "model": "m", "api_key": "sk-old"})");
  auto s = LoadStartSettings();
  ASSERT_TRUE(s.has_value());
  auto a = CreateApp(*s, clock, store);
  EXPECT_EQ(a->apiKey, "sk-old");
  EXPECT_EQ(a->envKey, "");
  EXPECT_EQ(store.entries.at("api-key"), "sk-old");
  EXPECT_EQ(a->cfg.APIKey, "");
  clock.Advance(400ms);
  const auto written = ReadText(settings());
  EXPECT_EQ(written.find("api_key"), std::string::npos) << written;
  EXPECT_EQ(config::Load(settings())->Provider, "openai");
}

TEST_F(Startup, AKeyThatCannotBeStoredStaysForThisRun) {
  WriteText(settings(), R"({"api_key": "sk-old"})");
  store.failWrites = true;
  testing::LogCapture log;
  auto a = CreateApp(*LoadStartSettings(), clock, store);
  EXPECT_EQ(a->apiKey, "sk-old");
  EXPECT_EQ(a->cfg.APIKey, "sk-old");
  EXPECT_EQ(a->status, "Could not save settings: store unavailable");
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST_F(Startup, TheEnvironmentKeyWins) {
  store.entries["api-key"] = "sk-stored";
  {
    auto a = CreateApp(*LoadStartSettings(), clock, store);
    EXPECT_EQ(a->apiKey, "sk-stored");
  }
  ScopedEnv k("QUILLMERE_API_KEY", "sk-env");
  auto a = CreateApp(*LoadStartSettings(), clock, store);
  EXPECT_EQ(a->apiKey, "sk-env");
  EXPECT_EQ(a->envKey, "sk-env");
  EXPECT_EQ(store.entries.at("api-key"), "sk-stored");
}

TEST_F(Startup, LogsThreeStartLines) {
  WriteText(settings(), R"({"locale": "fr"})");
  auto a = CreateApp(*LoadStartSettings(), clock, store);
  testing::LogCapture log;
  a->logStartup(settings());
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::string stamp = R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )";
  EXPECT_TRUE(std::regex_search(
      lines[0], std::regex(stamp + R"(start: Quillmere 0\.1\.38 \(261115\) linux/)" +
                           std::string(kArch) + R"( on linux, pid \d+\n$)")))
      << lines[0];
  EXPECT_TRUE(std::regex_search(lines[1], std::regex(stamp + "start: executable /.+\n$"))) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("start: settings " + settings().string() +
                                 ", provider mymemory, automatic true, zh-CN -> English, pause "
                                 "800ms, signed in false, locale \"fr\"\n"))
      << lines[2];
}

TEST_F(Startup, LoadsTheStoredAccountSessionSilently) {
  {
    auto a = CreateApp(*LoadStartSettings(), clock, store);  // nothing stored: signed out
    EXPECT_TRUE(a->accountSession.token.empty());
    EXPECT_EQ(a->accountEmail, "");
  }
  store.entries["official-session"] = R"({"token":"tok","record":{"email":"me@example.com","verified":true}})";
  auto a = CreateApp(*LoadStartSettings(), clock, store);
  EXPECT_EQ(a->accountSession.token, "tok");
  EXPECT_TRUE(a->accountSession.record.verified);
  EXPECT_EQ(a->accountEmail, "me@example.com");
  testing::LogCapture log;
  a->logStartup(settings());
  ASSERT_EQ(log.Lines().size(), 3u);
  EXPECT_NE(log.Lines()[2].find(", signed in true, "), std::string::npos) << log.Lines()[2];

  store.entries["official-session"] = "not a session";  // unreadable: signed out, no message
  auto broken = CreateApp(*LoadStartSettings(), clock, store);
  EXPECT_TRUE(broken->accountSession.token.empty());
}

}  // namespace
}  // namespace quillmere::app

namespace quillmere::app {
namespace {

TEST(Diagnostics, MembersSortedTwoSpacesWithTheActivityInItsOwnOrder) {
  localize::Init();
  localize::SetLocale("en");
  Diagnostics d = DiagnosticsParts(activity::State{}, capture::Permission{.Required = true, .Granted = true, .Detail = "d"});
  d["status"] = "Ready";
  d["automatic"] = true;
  const std::string text = EncodeDiagnostics(d);
  const auto at = [&](const char* member) { return text.find(member); };
  EXPECT_LT(at("\"activity\""), at("\"automatic\""));
  EXPECT_LT(at("\"automatic\""), at("\"permissions\""));
  EXPECT_LT(at("\"permissions\""), at("\"status\""));
  EXPECT_LT(at("\"Version\""), at("\"PID\""));  // the activity's members keep their own order
  EXPECT_LT(at("\"required\""), at("\"granted\""));
  EXPECT_NE(text.find("\n  \"activity\": {\n    \"Version\": 0,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"granted\": true"), std::string::npos);
}

}  // namespace
}  // namespace quillmere::app

namespace quillmere::app {
namespace {

TEST(AppTrace, OpensTheTraceNamedByTheEnvironmentOrLogsWhy) {
  testing::TempDir dir;
  testing::ManualClock clock;
  testing::MemoryCredentials store;
  App app(clock, store);
  {
    testing::ScopedEnv none("QUILLMERE_TRACE", std::nullopt), old("VELLUMTIDE_TRACE", std::nullopt);
    app.openTrace();
    EXPECT_EQ(app.trace, nullptr);
  }
  {
    testing::ScopedEnv set("QUILLMERE_TRACE", (dir / "traces" / "gate.jsonl").string());
    app.openTrace();
    EXPECT_NE(app.trace, nullptr);
    EXPECT_EQ(testing::Mode(dir / "traces" / "gate.jsonl"), 0600u);
  }
  {
    app.trace.reset();
    testing::WriteText(dir / "a-file", "x");
    testing::ScopedEnv set("QUILLMERE_TRACE", (dir / "a-file" / "gate.jsonl").string());
    testing::LogCapture log;
    app.openTrace();
    EXPECT_EQ(app.trace, nullptr);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_NE(log.Lines()[0].find(" trace: "), std::string::npos) << log.Lines()[0];
  }
}

}  // namespace
}  // namespace quillmere::app

namespace quillmere::app {
namespace {

TEST(NewClient, EachProviderTakesOnlyWhatItUses) {
  config::Config cfg;
  cfg.Source = "auto";
  cfg.Target = "ja";
  cfg.Glossary = "cat => 猫";
  cfg.Style = "casual";
  cfg.CustomStyle = "terse";
  cfg.EnglishVariant = "british";
  cfg.JapaneseRegister = "polite";
  cfg.KoreanRegister = "plain";
  cfg.Endpoint = "https://llm.example/v1";
  cfg.Model = "m";
  const ClientState state{"sk-key", "session-token", ""};

  struct Case {
    std::string provider;
    std::string endpoint, model, key, session;
  } cases[] = {
      {"mymemory", "", "", "", ""},
      {"local", "", "", "", ""},
      {"official", "", "", "", "session-token"},
      {"openai", "https://llm.example/v1", "m", "sk-key", ""},
      {"", "https://llm.example/v1", "m", "sk-key", ""},
  };
  for (const auto& c : cases) {
    cfg.Provider = c.provider;
    const translate::Client client = NewClient(cfg, state);
    EXPECT_EQ(client.Provider, c.provider);
    EXPECT_EQ(client.Endpoint, c.endpoint) << c.provider;
    EXPECT_EQ(client.Model, c.model) << c.provider;
    EXPECT_EQ(client.APIKey, c.key) << c.provider;
    EXPECT_EQ(client.Session, c.session) << c.provider;
    // Always taken from the settings.
    EXPECT_EQ(client.Source, "auto");
    EXPECT_EQ(client.Target, "ja");
    EXPECT_EQ(client.Glossary, "cat => 猫");
    EXPECT_EQ(client.Style, "casual");
    EXPECT_EQ(client.CustomStyle, "terse");
    EXPECT_EQ(client.EnglishVariant, "british");
    EXPECT_EQ(client.JapaneseRegister, "polite");
    EXPECT_EQ(client.KoreanRegister, "plain");
    EXPECT_EQ(client.HTTP, nullptr);
    EXPECT_EQ(client.Local, nullptr);
  }
}

}  // namespace
}  // namespace quillmere::app
