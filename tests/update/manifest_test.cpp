#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "update/release_server.hpp"
#include "update/update.hpp"

namespace quillmere::update {
namespace {

using base::CancelToken;
using testing::ReleaseServer;
using testing::ScopedEnv;

TEST(Version, ParsesAndCompares) {
  struct Case {
    const char* text;
    std::optional<Version> want;
  } cases[] = {
      {"1.2.3", Version{1, 2, 3}},   {"v1.2.3", Version{1, 2, 3}}, {" v0.1.38\n", Version{0, 1, 38}},
      {"+1.2.+3", Version{1, 2, 3}}, {"1.2", std::nullopt},        {"1.2.3.4", std::nullopt},
      {"1.2.3-beta", std::nullopt},  {"1.-2.3", std::nullopt},     {"vv1.2.3", std::nullopt},
      {"1..3", std::nullopt},        {"", std::nullopt},           {"1.2.99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseVersion(c.text), c.want) << c.text;

  struct Order {
    const char* a;
    const char* b;
    bool newer;
  } orders[] = {
      {"v0.2.0", "0.1.38", true}, {"0.1.38", "0.1.38", false}, {"0.10.0", "0.9.9", true},
      {"0.9.9", "0.10.0", false}, {"1.0.0", "0.99.99", true},  {"0.1.39", "0.1.38", true},
  };
  for (const auto& o : orders) EXPECT_EQ(Newer(*ParseVersion(o.a), *ParseVersion(o.b)), o.newer) << o.a << " " << o.b;
}

constexpr const char* kFull =
    R"({"version":"v0.2.0","build":"b7","date":"2026-12-01","notes":"Fixes.","notes_l10n":{"de":"Fehler behoben.","pt":"Correções."},)"
    R"("macos":{"url":"u","file":"f","sha256":"s","arm64":{"url":"a","file":"","sha256":"sa","update":{"url":"au","file":"","sha256":"sau"}},"x64":null},)"
    R"("windows":{"url":"https://x/q.zip","file":"q.zip","sha256":"ab","size":12,"signature":"c2ln"}})";

TEST(Manifest, ReadsAnyLetterCaseAndWritesExactlyItsKeys) {
  auto r = DecodeRelease(kFull);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(EncodeRelease(*r), kFull);  // key order, omissions and nulls as written

  // Key names in any letter case, unknown keys ignored, missing keys empty, null as absent.
  auto loose = DecodeRelease(R"({"VERSION":"1.0.0","Windows":{"URL":"https://x/a.zip","Sha256":"AB","extra":1},
                                 "macOS":null,"other":[1,2]})");
  ASSERT_TRUE(loose) << loose.error().Text();
  EXPECT_EQ(loose->version, "1.0.0");
  ASSERT_TRUE(loose->windows);
  EXPECT_EQ(loose->windows->url, "https://x/a.zip");
  EXPECT_EQ(loose->windows->sha256, "AB");
  EXPECT_FALSE(loose->macos);
  EXPECT_EQ(EncodeRelease(*loose),
            R"({"version":"1.0.0","build":"","date":"","macos":null,"windows":{"url":"https://x/a.zip","file":"","sha256":"AB"}})");

  // The first JSON value counts; of two spellings of a key the later one wins.
  auto first = DecodeRelease(R"({"version":"1.0.0","Version":"1.0.1"} {"version":"9.9.9"} junk)");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->version, "1.0.1");

  for (const char* bad : {R"({"version":1})", R"({"windows":{"size":"12"}})", R"({"windows":{"size":1.5}})",
                          R"({"windows":[]})", R"({"notes_l10n":{"de":3}})", "[1]", "{", ""}) {
    EXPECT_FALSE(DecodeRelease(bad)) << bad;
  }
}

TEST(Manifest, ChoosesAssetsAndNotes) {
  auto r = DecodeRelease(kFull);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Asset("windows", "amd64"));
  EXPECT_EQ(r->Asset("windows", "amd64")->file, "q.zip");
  EXPECT_EQ(r->UpdateAsset("windows", "amd64"), r->Asset("windows", "amd64"));
  EXPECT_EQ(r->Asset("darwin", "arm64")->url, "a");
  EXPECT_EQ(r->Asset("darwin", "amd64")->url, "u");  // no x64 entry: the universal one
  EXPECT_EQ(r->UpdateAsset("darwin", "arm64")->url, "au");
  EXPECT_FALSE(r->UpdateAsset("darwin", "amd64"));
  EXPECT_FALSE(r->Asset("linux", "amd64"));

  r->windows->sha256.clear();  // unusable without a checksum
  EXPECT_FALSE(r->Asset("windows", "amd64"));

  EXPECT_EQ(r->NotesFor("de"), "Fehler behoben.");
  EXPECT_EQ(r->NotesFor("pt-BR"), "Correções.");
  EXPECT_EQ(r->NotesFor("fr"), "Fixes.");
  r->notesL10n["de"] = "";
  EXPECT_EQ(r->NotesFor("de"), "Fixes.");
}

TEST(Check, FetchesTheManifestAndTellsWhetherItIsNewer) {
  ReleaseServer server;
  Client client;
  client.url = server.ManifestURL();
  client.version = "0.1.38";
  const std::string windows = R"("windows":{"url":"https://x/q.zip","sha256":"ab"})";
  struct Case {
    int status;
    std::string body;
    std::string error;
    bool newer;
  } cases[] = {
      {200, R"({"version":"v0.2.0",)" + windows + "}", "", true},
      {200, R"({"version":"0.1.38",)" + windows + "}", "", false},
      {200, R"({"version":"9.0.0","windows":{"url":"https://x/q.zip"}})", "", false},  // no checksum
      {200, R"({"version":"1.0",)" + windows + "}", "bad version \"1.0\"", false},
      {404, "{}", "HTTP 404", false},
      {200, R"({"version":"9.0.0","notes":")" + std::string(70000, 'x') + "\"}", "manifest: not valid JSON", false},
  };
  for (const auto& c : cases) {
    server.SetManifest(c.status, c.body);
    auto checked = client.Check(CancelToken(), "windows", "amd64");
    if (!c.error.empty()) {
      ASSERT_FALSE(checked) << c.body.substr(0, 60);
      EXPECT_EQ(checked.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(checked) << checked.error().Text();
    EXPECT_EQ(checked->newer, c.newer) << c.body;
  }
  EXPECT_EQ(server.Requests().back().agent, "Quillmere/0.1.38");

  // A cancelled token ends the check with the token's error.
  CancelToken cancelled;
  cancelled.Cancel();
  auto stopped = client.Check(cancelled, "windows", "amd64");
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Canceled()) << stopped.error().Text();

  // Without an address of its own the client takes $QUILLMERE_UPDATE_URL, then the default.
  server.SetManifest(200, R"({"version":"0.3.0",)" + windows + "}");
  client.url.clear();
  {
    ScopedEnv env("QUILLMERE_UPDATE_URL", server.ManifestURL());
    auto checked = client.Check(CancelToken(), "windows", "amd64");
    ASSERT_TRUE(checked) << checked.error().Text();
    EXPECT_EQ(checked->release.version, "0.3.0");
  }
  EXPECT_TRUE(DefaultManifestURL().starts_with("https://"));
  EXPECT_TRUE(DefaultManifestURL().ends_with("/quillmere/latest.json"));
}

}  // namespace
}  // namespace quillmere::update
