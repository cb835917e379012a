#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <vector>

#include "browserbridge/server.hpp"
#include "localize/localize.hpp"
#include "support/fixtures.hpp"

namespace quillmere::browserbridge {
namespace {

using testing::LogCapture;
using testing::Mode;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

const std::string kStored = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";

bool LowerHex(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::size_t Entries(const std::filesystem::path& folder) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

TEST(BridgeTokenFile, CreatesAnOwnerOnlyKeyInMissingFolders) {
  TempDir dir;
  const auto folder = dir / "a" / "b";
  const auto path = folder / std::string(kTokenFileName);
  auto key = TokenFile(path);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_TRUE(LowerHex(*key)) << *key;
  EXPECT_EQ(ReadText(path), *key) << "written without a line break";
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(folder), 0700u);
  EXPECT_EQ(Mode(dir / "a"), 0700u);
  EXPECT_EQ(Entries(folder), 1u) << "no temporary file is left behind";

  auto again = TokenFile(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *key);
  EXPECT_NE(*TokenFile(dir / "other"), *key);
}

TEST(BridgeTokenFile, ReadsAStoredKeyAsWritten) {
  struct Case {
    std::string name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"as written", kStored},
      {"trailing line break", kStored + "\n"},
      {"carriage return and spaces", "  " + kStored + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteText(dir / "browser-token", c.content);
    auto key = TokenFile(dir / "browser-token");
    ASSERT_TRUE(key) << key.error().Text();
    EXPECT_EQ(*key, kStored) << "letter case kept as read";
  }
}

TEST(BridgeTokenFile, AKeyOthersCanReachIsKeptToTheOwner) {
  struct Case {
    unsigned mode;
    unsigned after;
    bool logged;
  };
  const std::vector<Case> cases = {
      {0644, 0600, true}, {0640, 0600, true}, {0604, 0600, true}, {0666, 0600, true},
      {0660, 0600, true}, {0600, 0600, false}, {0400, 0400, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    const auto path = dir / "browser-token";
    WriteText(path, kStored);
    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(c.mode));
    LogCapture log;
    auto key = TokenFile(path);
    ASSERT_TRUE(key) << key.error().Text();
    EXPECT_EQ(*key, kStored);
    EXPECT_EQ(Mode(path), c.after);
    const auto lines = log.Lines();
    const bool logged = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find("bridge: ") != std::string::npos && line.find(path.string()) != std::string::npos;
    });
    EXPECT_EQ(logged, c.logged) << ::testing::PrintToString(lines);
  }
}

TEST(BridgeTokenFile, MalformedKeyFailsAndIsLeftAsItIs) {
  localize::Init();
  localize::SetLocale("en");
  const std::vector<std::string> contents = {
      kStored.substr(1),        // 63 characters
      kStored + "0",            // 65 characters
      kStored.substr(1) + "g",  // not hexadecimal
      "",                       // empty
      kStored.substr(0, 32) + " " + kStored.substr(33),
  };
  for (const auto& content : contents) {
    SCOPED_TRACE(content);
    TempDir dir;
    const auto path = dir / "browser-token";
    WriteText(path, content);
    std::filesystem::permissions(path, std::filesystem::perms(0644));
    auto key = TokenFile(path);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().Key(), "error.browserToken");
    EXPECT_EQ(key.error().Text(), "Invalid pairing key format");
    EXPECT_EQ(ReadText(path), content) << "not rewritten";
    EXPECT_EQ(Mode(path), 0644u) << "nor its access changed";
  }
}

TEST(BridgeTokenFile, UnreadableFileOrFolderFailsWithTheSystemText) {
  TempDir dir;
  // A folder where the file should be cannot be read as a key.
  std::filesystem::create_directories(dir / "browser-token");
  auto key = TokenFile(dir / "browser-token");
  ASSERT_FALSE(key);
  EXPECT_FALSE(key.error().Localized());
  EXPECT_FALSE(key.error().Text().empty());
  // A file where the folder should be.
  WriteText(dir / "file", "x");
  auto nested = TokenFile(dir / "file" / "browser-token");
  ASSERT_FALSE(nested);
  EXPECT_FALSE(nested.error().Text().empty());
}

TEST(BridgeTokenFile, RacingInstancesAgreeOnOneKey) {
  for (int round = 0; round < 10; ++round) {
    TempDir dir;
    const auto path = dir / "settings" / "browser-token";
    std::vector<std::future<std::expected<std::string, localize::Error>>> runs;
    for (int i = 0; i < 4; ++i)
      runs.push_back(std::async(std::launch::async, [&] { return TokenFile(path); }));
    std::set<std::string> keys;
    for (auto& run : runs) {
      auto key = run.get();
      ASSERT_TRUE(key) << key.error().Text();
      keys.insert(*key);
    }
    EXPECT_EQ(keys.size(), 1u);
    EXPECT_EQ(ReadText(path), *keys.begin());
  }
}

}  // namespace
}  // namespace quillmere::browserbridge
