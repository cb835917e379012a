// The pairing host the browsers start: their argument forms, the one framed message and its
// answer with the real key file, and the host manifests written into real folders.
#include "app/native_host.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "app/cli.hpp"
#include "support/fixtures.hpp"

namespace quillmere::app {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;
using V = std::vector<std::string>;

const std::string kChromiumOrigin = "chrome-extension://" + std::string(kChromiumExtensionId) + "/";
const std::string kFirefoxManifest = "/home/u/.mozilla/native-messaging-hosts/app.quillmere.pairing.json";

std::string framed(std::string_view body, std::optional<std::uint32_t> length = std::nullopt) {
  const std::uint32_t n = length.value_or(static_cast<std::uint32_t>(body.size()));
  std::string out(sizeof n, '\0');
  std::memcpy(out.data(), &n, sizeof n);
  return out + std::string(body);
}

// Runs the host on a message and decodes its one framed answer.
struct HostRun {
  int status = -1;
  nlohmann::json answer;
};
HostRun serve(const BrowserCaller& caller, const std::filesystem::path& keyPath, const std::string& input,
               const ShowSettings& showSettings = {}) {
  std::istringstream in(input);
  std::ostringstream out;
  HostRun run;
  run.status = ServeBrowserHost(caller, keyPath, in, out, showSettings);
  std::istringstream written(out.str());
  auto answer = ReadHostMessage(written);
  EXPECT_TRUE(answer.has_value()) << "the host's answer is not one framed JSON object";
  if (answer) run.answer = *answer;
  EXPECT_EQ(written.peek(), std::char_traits<char>::eof()) << "more than one answer";
  return run;
}

TEST(BrowserHostForms, RecognizesOnlyTheBrowsersArguments) {
  struct Case {
    V args;
    std::optional<BrowserCaller> caller;
  };
  const BrowserCaller chromium{BrowserFamily::Chromium, std::string(kChromiumExtensionId)};
  const BrowserCaller other{BrowserFamily::Chromium, std::string(32, 'b')};
  const BrowserCaller firefox{BrowserFamily::Firefox, std::string(kFirefoxExtensionId)};
  const Case cases[] = {
      {{kChromiumOrigin}, chromium},
      {{kChromiumOrigin, "--parent-window=0"}, chromium},
      {{"chrome-extension://" + std::string(32, 'b') + "/"}, other},  // recognised; refused later
      {{kFirefoxManifest, std::string(kFirefoxExtensionId)}, firefox},
      {{kFirefoxManifest, "{0b7c2f1e-1111-2222-3333-444455556666}"},
       BrowserCaller{BrowserFamily::Firefox, "{0b7c2f1e-1111-2222-3333-444455556666}"}},
      // Not a browser's form.
      {{"chrome-extension://" + std::string(kChromiumExtensionId)}, std::nullopt},  // no slash
      {{"chrome-extension://" + std::string(31, 'b') + "/"}, std::nullopt},
      {{"chrome-extension://" + std::string(32, 'z') + "/"}, std::nullopt},
      {{"chrome-extension://" + std::string(kChromiumExtensionId) + "/x"}, std::nullopt},
      {{kChromiumOrigin, "--parent-window="}, std::nullopt},
      {{kChromiumOrigin, "--background"}, std::nullopt},
      {{kChromiumOrigin, "--parent-window=1", "x"}, std::nullopt},
      {{"moz-extension://abc/"}, std::nullopt},
      {{"relative/app.quillmere.pairing.json", std::string(kFirefoxExtensionId)}, std::nullopt},
      {{"/tmp/other.json", std::string(kFirefoxExtensionId)}, std::nullopt},
      {{kFirefoxManifest, "has space@x"}, std::nullopt},
      {{kFirefoxManifest, "noatsign"}, std::nullopt},
      {{"--probe-pid", "42"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string shown = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(RecognizeBrowserCaller(c.args), c.caller) << shown;
  }
}

TEST(BrowserHostForms, ComeBeforeEveryOtherForm) {
  auto call = ParseCommandLine(V{kChromiumOrigin});
  ASSERT_TRUE(std::holds_alternative<BrowserHostCall>(call));
  EXPECT_EQ(std::get<BrowserHostCall>(call).caller.extension, kChromiumExtensionId);
  EXPECT_TRUE(std::holds_alternative<BrowserHostCall>(
      ParseCommandLine(V{kFirefoxManifest, std::string(kFirefoxExtensionId)})));

  auto install = ParseCommandLine(V{"--install-browser-host"});
  ASSERT_TRUE(std::holds_alternative<BrowserHostSetup>(install));
  EXPECT_TRUE(std::get<BrowserHostSetup>(install).install);
  EXPECT_FALSE(std::get<BrowserHostSetup>(install).folder);

  auto remove = ParseCommandLine(V{"--remove-browser-host", "firefox", "/usr/lib/mozilla/native-messaging-hosts"});
  ASSERT_TRUE(std::holds_alternative<BrowserHostSetup>(remove));
  const auto& setup = std::get<BrowserHostSetup>(remove);
  EXPECT_FALSE(setup.install);
  EXPECT_EQ(setup.folder, (HostFolder{BrowserFamily::Firefox, "/usr/lib/mozilla/native-messaging-hosts"}));
  EXPECT_TRUE(setup.error.empty());

  for (const V& bad : {V{"--install-browser-host", "opera", "/x"}, V{"--install-browser-host", "chromium"},
                       V{"--remove-browser-host", "x", "y", "z"}}) {
    auto parsed = ParseCommandLine(bad);
    ASSERT_TRUE(std::holds_alternative<BrowserHostSetup>(parsed)) << bad[1];
    EXPECT_NE(std::get<BrowserHostSetup>(parsed).error, "") << bad[1];
  }
}

TEST(BrowserHost, AnswersTheShippedExtensionsWithTheKey) {
  TempDir dir;
  const auto keyPath = dir / "Quillmere" / "browser-token";
  // No key yet: it is created as the program would, and the program then finds the same one.
  const BrowserCaller chromium{BrowserFamily::Chromium, std::string(kChromiumExtensionId)};
  auto first = serve(chromium, keyPath, framed(R"({"type":"pair"})"));
  EXPECT_EQ(first.status, 0);
  ASSERT_TRUE(first.answer.contains("key")) << first.answer.dump();
  const std::string key = first.answer["key"];
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(ReadText(keyPath), key);
  EXPECT_EQ(first.answer["port"], 48765);

  // An existing key, as the user's program wrote it (a trailing line break is allowed).
  const std::string upper(64, 'A');
  WriteText(keyPath, upper + "\n");
  auto second = serve(BrowserCaller{BrowserFamily::Firefox, std::string(kFirefoxExtensionId)}, keyPath,
                      framed(R"({"type":"pair","extra":1})"));
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.answer["key"], upper);
}

TEST(BrowserHost, ShowsTheProgramsSettingsOnRequest) {
  TempDir dir;
  const BrowserCaller chromium{BrowserFamily::Chromium, std::string(kChromiumExtensionId)};
  int shown = 0;
  auto run = serve(chromium, dir / "browser-token", framed(R"({"type":"show-settings"})"),
                   [&]() -> std::expected<void, std::string> {
                     ++shown;
                     return {};
                   });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.answer, (nlohmann::json{{"shown", true}}));
  EXPECT_EQ(shown, 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "browser-token")) << "showing needs no key";

  auto failed = serve(chromium, dir / "browser-token", framed(R"({"type":"show-settings"})"),
                      []() -> std::expected<void, std::string> { return std::unexpected("no program"); });
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.answer["error"], "no program");

  auto stranger = serve(BrowserCaller{BrowserFamily::Chromium, std::string(32, 'b')}, dir / "browser-token",
                        framed(R"({"type":"show-settings"})"), [&]() -> std::expected<void, std::string> {
                          ++shown;
                          return {};
                        });
  EXPECT_EQ(stranger.status, 1);
  EXPECT_EQ(shown, 1) << "another extension cannot start the program";
}

TEST(BrowserHost, RefusesWithAnErrorAndNoKey) {
  TempDir dir;
  const auto keyPath = dir / "browser-token";
  WriteText(keyPath, std::string(64, 'c'));
  const BrowserCaller shipped{BrowserFamily::Chromium, std::string(kChromiumExtensionId)};
  const std::string pair = R"({"type":"pair"})";
  struct Case {
    const char* what;
    BrowserCaller caller;
    std::string input;
  };
  const Case cases[] = {
      {"another Chromium extension", {BrowserFamily::Chromium, std::string(32, 'b')}, framed(pair)},
      {"another Firefox extension", {BrowserFamily::Firefox, "other@example.org"}, framed(pair)},
      {"nothing sent", shipped, ""},
      {"a short length", shipped, std::string("\x05\x00", 2)},
      {"a body shorter than its length", shipped, framed(pair, 40)},
      {"a length of zero", shipped, framed("", 0)},
      {"a length over the limit", shipped, framed(pair, kHostMessageLimit + 1)},
      {"not JSON", shipped, framed("pair")},
      {"not an object", shipped, framed(R"(["pair"])")},
      {"another request", shipped, framed(R"({"type":"settings"})")},
      {"no type", shipped, framed(R"({})")},
  };
  for (const auto& c : cases) {
    auto run = serve(c.caller, keyPath, c.input);
    EXPECT_EQ(run.status, 1) << c.what;
    EXPECT_FALSE(run.answer.contains("key")) << c.what << ": " << run.answer.dump();
    EXPECT_TRUE(run.answer.contains("error")) << c.what;
  }

  // A malformed key file is reported in the program's words and left as it is.
  WriteText(keyPath, std::string(63, 'c'));
  auto bad = serve(shipped, keyPath, framed(pair));
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.answer["error"], "Invalid pairing key format");
  EXPECT_EQ(ReadText(keyPath), std::string(63, 'c'));
}

TEST(BrowserHostManifest, InstalledForEachBrowserAndRemoved) {
  TempDir dir;
  const std::vector<HostFolder> folders = {
      {BrowserFamily::Chromium, dir / "config/chromium/NativeMessagingHosts"},
      {BrowserFamily::Firefox, dir / "mozilla/native-messaging-hosts"},
  };
  const std::filesystem::path exe = "/opt/quillmere/quillmere";
  ASSERT_TRUE(InstallBrowserHost(folders, exe));

  const auto chromiumFile = folders[0].folder / "app.quillmere.pairing.json";
  const auto chromium = nlohmann::json::parse(ReadText(chromiumFile));
  EXPECT_EQ(chromium["name"], "app.quillmere.pairing");
  EXPECT_EQ(chromium["path"], exe.string());
  EXPECT_EQ(chromium["type"], "stdio");
  EXPECT_EQ(chromium["allowed_origins"], nlohmann::json::array({kChromiumOrigin}));
  EXPECT_FALSE(chromium.contains("allowed_extensions"));
  const auto firefox = nlohmann::json::parse(ReadText(folders[1].folder / "app.quillmere.pairing.json"));
  EXPECT_EQ(firefox["allowed_extensions"], nlohmann::json::array({kFirefoxExtensionId}));
  EXPECT_FALSE(firefox.contains("allowed_origins"));
  EXPECT_EQ(testing::Mode(chromiumFile), 0644u);  // a browser run by another user can read it

  // Installing again replaces the manifest (a moved program), with no stray files left.
  ASSERT_TRUE(InstallBrowserHost(folders, "/usr/bin/quillmere"));
  EXPECT_EQ(nlohmann::json::parse(ReadText(chromiumFile))["path"], "/usr/bin/quillmere");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folders[0].folder), {}), 1);

  ASSERT_TRUE(RemoveBrowserHost(folders));
  EXPECT_FALSE(std::filesystem::exists(chromiumFile));
  EXPECT_TRUE(RemoveBrowserHost(folders)) << "removing what is not there is no error";
}

// In the user's own folders a missing browser folder is made for the user alone; one that exists
// keeps its permissions.
TEST(BrowserHostManifest, MissingUserFoldersAreMadeForTheUserAlone) {
  TempDir dir;
  std::filesystem::create_directories(dir / "config/chromium");
  std::filesystem::permissions(dir / "config/chromium", std::filesystem::perms(0750));
  const std::vector<HostFolder> folders = {
      {BrowserFamily::Chromium, dir / "config/chromium/NativeMessagingHosts"},
      {BrowserFamily::Firefox, dir / ".mozilla/native-messaging-hosts"},
  };
  ASSERT_TRUE(InstallBrowserHost(folders, "/usr/bin/quillmere", true));
  EXPECT_EQ(testing::Mode(dir / "config/chromium"), 0750u);
  for (const auto& made : {dir / "config/chromium/NativeMessagingHosts", dir / ".mozilla",
                           dir / ".mozilla/native-messaging-hosts"}) {
    SCOPED_TRACE(made.string());
    EXPECT_EQ(testing::Mode(made), 0700u);
  }
  EXPECT_TRUE(std::filesystem::exists(folders[1].folder / "app.quillmere.pairing.json"));
}

TEST(BrowserHostManifest, AFolderThatCannotBeMadeIsReportedAndTheOthersAreStillWritten) {
  TempDir dir;
  WriteText(dir / "blocked", "a file where a folder should go");
  const std::vector<HostFolder> folders = {
      {BrowserFamily::Chromium, dir / "blocked" / "NativeMessagingHosts"},
      {BrowserFamily::Firefox, dir / "native-messaging-hosts"},
  };
  auto installed = InstallBrowserHost(folders, "/usr/bin/quillmere");
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().find("blocked"), std::string::npos) << installed.error();
  EXPECT_TRUE(std::filesystem::exists(folders[1].folder / "app.quillmere.pairing.json"));
}

TEST(BrowserHostManifest, UserFoldersFollowTheConfigurationFolderAndHome) {
  testing::ScopedEnv home("HOME", "/home/ann");
  {
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
    auto folders = UserHostFolders();
    ASSERT_TRUE(folders);
    EXPECT_EQ(*folders, (std::vector<HostFolder>{
                            {BrowserFamily::Chromium, "/cfg/chromium/NativeMessagingHosts"},
                            {BrowserFamily::Chromium, "/cfg/google-chrome/NativeMessagingHosts"},
                            {BrowserFamily::Firefox, "/home/ann/.mozilla/native-messaging-hosts"},
                        }));
  }
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  auto folders = UserHostFolders();
  ASSERT_TRUE(folders);
  EXPECT_EQ(folders->front().folder, "/home/ann/.config/chromium/NativeMessagingHosts");
}

}  // namespace
}  // namespace quillmere::app
