#include "config/config.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"

namespace quillmere::config {
namespace {

using testing::Mode;
using testing::ReadText;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteText;

TEST(Settings, OlderFilesAreUpgraded) {
  struct Case {
    const char* file;
    const char* provider;
    bool automatic;
  };
  const Case cases[] = {
      {R"({"provider": "openai"})", "mymemory", true},
      {R"({"provider": "openai", "automatic": false})", "mymemory", true},
      {R"({"provider": "", "automatic": false})", "mymemory", true},
      {R"({"endpoint": "http://e", "model": "m"})", "openai", true},
      {R"({"endpoint": "http://e", "model": "m", "automatic": false})", "openai", false},
      {R"({"schema": 1, "provider": "mymemory", "endpoint": "http://e", "model": "m"})", "mymemory", true},
      {R"({"schema": 2, "provider": "mymemory", "endpoint": "http://e", "model": "m"})", "mymemory", true},
      {R"({"schema": 2, "provider": "openai", "automatic": false})", "openai", false},
      {R"({"endpoint": "http://e"})", "mymemory", true},
  };
  for (const auto& c : cases) {
    auto cfg = Parse(c.file);
    ASSERT_TRUE(cfg.has_value()) << c.file << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->Provider, c.provider) << c.file;
    EXPECT_EQ(cfg->Automatic, c.automatic) << c.file;
  }
}

TEST(Settings, DecodingKeepsDefaultsAndIgnoresUnknownKeys) {
  auto cfg = Parse(R"({"schema": 2, "target": "Japanese", "delay_ms": 1200, "future_key": [1, 2],
                       "no_context": true, "locale": "fr", "glossary": null})");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  Config want;
  want.Schema = 2;
  want.Target = "Japanese";
  want.DelayMS = 1200;
  want.NoContext = true;
  want.Locale = "fr";
  EXPECT_EQ(*cfg, want);
}

TEST(Settings, ValidationChecksInOrder) {
  struct Case {
    const char* provider;
    std::int64_t delay;
    const char* target;
    const char* error;  // nullptr: valid
  };
  const Case cases[] = {
      {"mymemory", 300, "English", nullptr},
      {"mymemory", 5000, "English", nullptr},
      {"", 800, "English", nullptr},
      {"openai", 800, "English", nullptr},
      {"official", 800, "English", nullptr},
      {"local", 800, "English", nullptr},
      {"mymemory", 299, "English", "error.config.delay"},
      {"mymemory", 5001, "English", "error.config.delay"},
      {"deepl", 800, "English", "error.config.provider"},
      {"OpenAI", 800, "English", "error.config.provider"},
      {"mymemory", 800, "", "error.config.target"},
      {"deepl", 100, "", "error.config.provider"},
      {"mymemory", 100, "", "error.config.delay"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Provider = c.provider;
    cfg.DelayMS = c.delay;
    cfg.Target = c.target;
    auto e = Validate(cfg);
    if (c.error) {
      ASSERT_TRUE(e.has_value()) << c.provider << " " << c.delay;
      EXPECT_EQ(*e, Error(c.error));
    } else {
      EXPECT_FALSE(e.has_value()) << c.provider << " " << c.delay << ": " << e->Text();
    }
  }
}

TEST(Settings, BadFilesAreErrors) {
  TempDir dir;
  auto cfg = Load(dir / "missing.json");
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(*cfg, Config{});

  WriteText(dir / "pause.json", R"({"delay_ms": 100})");
  cfg = Load(dir / "pause.json");
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error(), Error("error.config.delay"));
  EXPECT_EQ(cfg.error().Text(), "The pause must be between 300 and 5000 ms");

  const char* broken[] = {
      "", "{", "[1]", "null", "\"text\"", R"({"delay_ms": "800"})", R"({"delay_ms": 800.5})",
      R"({"delay_ms": 99999999999999999999})", R"({"automatic": "yes"})", R"({"provider": 1})",
      "{} trailing", "\xff\xfe{}"};
  for (const char* text : broken) {
    auto parsed = Parse(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_FALSE(parsed.error().Localized()) << text;
    EXPECT_TRUE(parsed.error().Text().starts_with("invalid settings file: ")) << parsed.error().Text();
  }
  // A folder in place of the file cannot be read.
  std::filesystem::create_directories(dir / "folder.json");
  EXPECT_FALSE(Load(dir / "folder.json").has_value());
}

TEST(Settings, SaveWritesTheFileFormatExactly) {
  TempDir dir;
  const auto path = dir / "deep" / "er" / "settings.json";
  Config cfg;
  cfg.APIKey = "sk-secret";  // never written
  ASSERT_TRUE(Save(path, cfg).has_value());
  EXPECT_EQ(ReadText(path), R"({
  "schema": 2,
  "provider": "mymemory",
  "source": "zh-CN",
  "endpoint": "",
  "model": "",
  "target": "English",
  "delay_ms": 800,
  "automatic": true
})");
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(dir / "deep"), 0700u);
  EXPECT_EQ(Mode(dir / "deep" / "er"), 0700u);

  // Every optional key set: all of them, in order.
  cfg.Style = "custom";
  cfg.CustomStyle = "like a pirate";
  cfg.EnglishVariant = "gb";
  cfg.JapaneseRegister = "polite";
  cfg.KoreanRegister = "plain";
  cfg.NoContext = cfg.NoUpdateCheck = cfg.NoAutoDownload = cfg.AutoRestart = true;
  cfg.Glossary = "猫 = cat\n\"q\" = \\";
  cfg.Locale = "zh-Hans";
  cfg.Automatic = false;
  ASSERT_TRUE(Save(path, cfg).has_value());
  EXPECT_EQ(ReadText(path), R"({
  "schema": 2,
  "provider": "mymemory",
  "source": "zh-CN",
  "endpoint": "",
  "model": "",
  "target": "English",
  "style": "custom",
  "custom_style": "like a pirate",
  "english_variant": "gb",
  "japanese_register": "polite",
  "korean_register": "plain",
  "delay_ms": 800,
  "automatic": false,
  "no_context": true,
  "glossary": "猫 = cat\n\"q\" = \\",
  "no_update_check": true,
  "no_auto_download": true,
  "auto_restart": true,
  "locale": "zh-Hans"
})");
  auto back = Load(path);
  ASSERT_TRUE(back.has_value());
  Config want = cfg;
  want.Schema = kSchema;
  want.APIKey.clear();
  EXPECT_EQ(*back, want);
  // Only the file itself is left in the folder: no temporary files.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(Settings, FailedSavesLeaveTheOldFile) {
  TempDir dir;
  const auto path = dir / "settings.json";
  WriteText(path, "old");
  Config bad;
  bad.DelayMS = 100;
  auto saved = Save(path, bad);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), Error("error.config.delay"));
  EXPECT_EQ(ReadText(path), "old");

  // The folder is a file: the system's error, nothing written.
  WriteText(dir / "blocker", "x");
  saved = Save(dir / "blocker" / "settings.json", Config{});
  ASSERT_FALSE(saved.has_value());
  EXPECT_FALSE(saved.error().Localized());
  EXPECT_FALSE(saved.error().Text().empty());

  // The target is a non-empty folder: the rename fails and the temporary file is removed.
  std::filesystem::create_directories(dir / "taken" / "settings.json" / "inside");
  saved = Save(dir / "taken" / "settings.json", Config{});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "taken"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(Settings, EnvPrefersTheNewPrefixEvenWhenEmpty) {
  ScopedEnv a("QUILLMERE_PROBE", std::nullopt), b("VELLUMTIDE_PROBE", std::nullopt);
  EXPECT_EQ(Env("PROBE"), "");
  {
    ScopedEnv old("VELLUMTIDE_PROBE", "old");
    EXPECT_EQ(Env("PROBE"), "old");
    ScopedEnv empty("QUILLMERE_PROBE", "");
    EXPECT_EQ(Env("PROBE"), "");
    ScopedEnv set("QUILLMERE_PROBE", "new");
    EXPECT_EQ(Env("PROBE"), "new");
  }
}

TEST(Settings, ConfigFolderFollowsXdg) {
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/x/conf");
    EXPECT_EQ(UserConfigFolder().value(), "/x/conf");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt), home("HOME", "/home/u");
    EXPECT_EQ(UserConfigFolder().value(), "/home/u/.config");
    ScopedEnv relative("XDG_CONFIG_HOME", "rel");
    EXPECT_FALSE(UserConfigFolder().has_value());
  }
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt), home("HOME", std::nullopt);
  EXPECT_FALSE(UserConfigFolder().has_value());
}

TEST(Settings, FilesAreCarriedOverFromTheEarlierFolderOnce) {
  TempDir dir;
  WriteText(dir / "Vellumtide" / "settings.json", R"({"target": "French"})");
  WriteText(dir / "Vellumtide" / "browser-token", "token-1");

  auto path = PathIn(dir.path());
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  EXPECT_EQ(*path, dir / "Quillmere" / "settings.json");
  EXPECT_EQ(ReadText(dir / "Quillmere" / "settings.json"), R"({"target": "French"})");
  EXPECT_EQ(ReadText(dir / "Quillmere" / "browser-token"), "token-1");
  EXPECT_EQ(Mode(dir / "Quillmere" / "browser-token"), 0600u);
  EXPECT_EQ(Mode(dir / "Quillmere"), 0700u);
  EXPECT_EQ(ReadText(dir / "Vellumtide" / "settings.json"), R"({"target": "French"})");
  EXPECT_EQ(ReadText(dir / "Vellumtide" / "browser-token"), "token-1");

  // The second start copies nothing.
  WriteText(dir / "Vellumtide" / "browser-token", "token-2");
  ASSERT_TRUE(PathIn(dir.path()).has_value());
  EXPECT_EQ(ReadText(dir / "Quillmere" / "browser-token"), "token-1");
  for (const auto& entry : std::filesystem::directory_iterator(dir / "Quillmere")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".migration-")) << entry.path();
  }
}

TEST(Settings, CarryOverFillsOnlyWhatIsMissing) {
  TempDir dir;
  WriteText(dir / "Quillmere" / "settings.json", "new");
  WriteText(dir / "Vellumtide" / "settings.json", "old");
  WriteText(dir / "Vellumtide" / "browser-token", "token");
  ASSERT_TRUE(PathIn(dir.path()).has_value());
  EXPECT_EQ(ReadText(dir / "Quillmere" / "settings.json"), "new");
  EXPECT_EQ(ReadText(dir / "Quillmere" / "browser-token"), "token");

  // Nothing to carry: no folder is made.
  TempDir empty;
  ASSERT_TRUE(PathIn(empty.path()).has_value());
  EXPECT_FALSE(std::filesystem::exists(empty / "Quillmere"));

  // An earlier file that cannot be read stops the start.
  TempDir broken;
  std::filesystem::create_directories(broken / "Vellumtide" / "settings.json");
  EXPECT_FALSE(PathIn(broken.path()).has_value());
}

}  // namespace
}  // namespace quillmere::config
