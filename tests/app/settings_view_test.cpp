// The settings window's rules without the toolkit: the end of a frame, the rows and labels, the
// quick translation against a real chat endpoint, the account card's operations against a
// loopback account service, and launch at login in a real autostart folder.
#include "app/settings_view.hpp"
#include "app/linux/open_at_login.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

#include "account/account.hpp"
#include "config/config.hpp"
#include "localize/localize.hpp"
#include "support/chat_server.hpp"
#include "support/fixtures.hpp"
#include "support/loopback_server.hpp"
#include "support/manual_clock.hpp"
#include "support/memory_credentials.hpp"
#include "translate/cache.hpp"

namespace quillmere::app {
namespace {

using namespace std::chrono_literals;

// Waits (polling) until done() holds or ten seconds have passed.
bool waitFor(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

constexpr const char* kSession =
    R"({"token":"tok-1","record":{"email":"ann@example.com","verified":false}})";
constexpr const char* kVerified =
    R"({"token":"tok-2","record":{"email":"ann@example.com","verified":true}})";

class SettingsViewTest : public ::testing::Test {
 protected:
  SettingsViewTest() : app(clock, store) {
    localize::SetLocale("en");
    app.path = dir / "settings.json";
    state.accountBase = service.Base();
  }
  ~SettingsViewTest() override {
    workers.Wait();
    translate::ClearCache();
  }

  // One frame with the change, its actions started and finished.
  void frame(const std::function<void(std::vector<Action>&)>& change) {
    workers.Start(RunFrame(app, state, hooks, change));
    workers.Wait();
  }
  void run(std::optional<Action> action) {
    ASSERT_TRUE(action.has_value());
    workers.Start({std::move(*action)});
    workers.Wait();
  }
  template <class T>
  T read(const std::function<T()>& get) {
    std::lock_guard lock(app.mu);
    return get();
  }

  testing::TempDir dir;
  testing::ManualClock clock;
  testing::MemoryCredentials store;
  testing::RecordingServer service;
  App app;
  SettingsState state;
  FrameHooks hooks;
  ActionWorkers workers;
};

TEST(SettingsLabels, PauseMovesInStepsOf100msWithinItsRange) {
  struct Case {
    double seconds;
    std::int64_t ms;
    const char* shown;
  } cases[] = {
      {1.26, 1300, "1.3"}, {1.24, 1200, "1.2"}, {0.8, 800, "0.8"},
      {0.1, 300, "0.3"},   {5.0, 5000, "5.0"},  {7.5, 5000, "5.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PauseFromSeconds(c.seconds), c.ms) << c.seconds;
    EXPECT_EQ(SecondsText(PauseFromSeconds(c.seconds)), c.shown) << c.seconds;
  }
  EXPECT_EQ(PauseFromSeconds(std::nan("")), 300);
}

TEST(SettingsLabels, RowsFollowTheProvider) {
  using Rows = std::vector<std::string>;
  struct Case {
    const char* provider;
    const char* target;
    const char* style;
    Rows rows;
  } cases[] = {
      {"openai", "English", "",
       {"languages", "pause", "service", "styleUnavailable", "endpoint", "model", "apiKey",
        "context", "glossary"}},
      {"mymemory", "English", "", {"languages", "pause", "service", "styleUnavailable"}},
      {"official", "en-GB", "",
       {"languages", "pause", "service", "style", "englishVariant", "account", "context",
        "glossary"}},
      {"", "Japanese", "custom",
       {"languages", "pause", "service", "style", "customStyle", "japaneseRegister", "context",
        "glossary"}},
      {"official", "ko", "casual",
       {"languages", "pause", "service", "style", "koreanRegister", "account", "context",
        "glossary"}},
      {"official", "French", "", {"languages", "pause", "service", "style", "account", "context",
                                  "glossary"}},
      {"local", "English", "", {"languages", "pause", "service", "styleUnavailable",
                                "localResources"}},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.Provider = c.provider;
    cfg.Target = c.target;
    cfg.Style = c.style;
    EXPECT_EQ(TranslationRows(cfg), c.rows) << c.provider << " " << c.target;
  }
}

TEST(SettingsLabels, PickListsShowTheirEntryOrTheFirst) {
  localize::SetLocale("en");
  const auto services = ServiceChoices("mymemory");
  ASSERT_EQ(services.size(), 3u);
  EXPECT_EQ(services[2], (Choice{"official", "Official"}));
  EXPECT_EQ(ServiceChoices("local").back().value, "local");
  EXPECT_EQ(ChoiceIndex(services, "openai"), 1);
  EXPECT_EQ(ChoiceIndex(services, ""), 0);  // no provider shows the first label
  EXPECT_EQ(ChoiceIndex(StyleChoices(), "poetic"), 0);

  const auto languages = InterfaceLanguages("ja");
  ASSERT_EQ(languages.size(), 15u);
  EXPECT_EQ(languages[0], (Choice{"", "Follow system (日本語)"}));
  EXPECT_EQ(languages[1], (Choice{"en", "English"}));
  EXPECT_EQ(languages[12], (Choice{"ar", "العربية"}));
  EXPECT_EQ(languages[14], (Choice{"th", "ไทย"}));
  EXPECT_EQ(ChoiceIndex(languages, "zh-Hant"), 3);
}

TEST(SettingsLabels, LanguagePickersKeepAutoAndUnknownCodes) {
  localize::SetLocale("en");
  const auto source = LanguageLabels("mymemory", "auto", true);
  EXPECT_EQ(source.front(), "Detect automatically");
  EXPECT_EQ(LanguageCode("Detect automatically", "mymemory"), "auto");
  const auto target = LanguageLabels("mymemory", "English", false);
  EXPECT_EQ(std::count(target.begin(), target.end(), "English"), 1);
  EXPECT_NE(target.front(), "Detect automatically");

  // A code typed into the settings file stays selectable under its own label.
  const auto odd = LanguageLabels("mymemory", "tlh", false);
  EXPECT_EQ(odd.front(), LanguageLabel("tlh", false));
  EXPECT_EQ(LanguageCode(LanguageLabel("tlh", false), "mymemory"), "tlh");
  // A known label goes back to its code; the local engine's list lacks Greek.
  EXPECT_EQ(LanguageCode(LanguageLabel("ja", false), "mymemory"), "ja");
  const auto local = LanguageLabels("local", "English", false);
  EXPECT_EQ(std::count(local.begin(), local.end(), LanguageLabel("el", false)), 0);
  EXPECT_LT(local.size(), target.size());

  EXPECT_FALSE(StackPickers(100, 480));
  EXPECT_TRUE(StackPickers(180, 480));
}

TEST(SettingsLabels, SummaryAndPassword) {
  localize::SetLocale("en");
  config::Config cfg;
  cfg.Source = "zh-CN";
  cfg.Target = "English";
  cfg.DelayMS = 1300;
  EXPECT_EQ(AutoSummary(cfg), "Automatic translation on · ZH → EN · 1.3 s pause");
  cfg.Automatic = false;
  EXPECT_EQ(AutoSummary(cfg), "Automatic translation off · Ctrl+Shift+Y to translate manually");
  EXPECT_EQ(KeepPasswordCharacters("pa ss\twörd~!"), "passwrd~!");
  EXPECT_TRUE(AccountMessageIsError("Enter your email first"));
  EXPECT_FALSE(AccountMessageIsError("If an account uses this email, a password reset link was sent."));
  EXPECT_FALSE(AccountMessageIsError(""));
}

TEST(SettingsLabels, UpdateCardFollowsTheUpdateState) {
  localize::SetLocale("en");
  update::Release offered;
  offered.version = "v0.2.0";
  offered.notes = "Faster.";
  offered.notesL10n["fr"] = "Plus rapide.";

  UpdateState idle;
  idle.upToDate = true;
  auto v = ReadUpdateCard(idle, true, "en");
  EXPECT_TRUE(v.selfUpdateRows);
  EXPECT_TRUE(v.buildHelp.ends_with(" · You're up to date")) << v.buildHelp;
  EXPECT_FALSE(v.shown);
  EXPECT_TRUE(v.checkEnabled);

  // Offered and downloading, in French notes.
  UpdateState downloading;
  downloading.upToDate = true;
  downloading.release = offered;
  downloading.downloading = true;
  downloading.done = 420;
  downloading.total = 1000;
  v = ReadUpdateCard(downloading, true, "fr");
  EXPECT_EQ(v.buildHelp.find("up to date"), std::string::npos);  // something is offered
  EXPECT_TRUE(v.shown && v.offered && !v.staged);
  EXPECT_EQ(v.offeredTitle, "Version v0.2.0 is available");
  EXPECT_EQ(v.offeredNotes, "Plus rapide.");
  EXPECT_EQ(v.progress, "Downloading… 42%");
  EXPECT_FALSE(v.downloadEnabled);
  EXPECT_FALSE(v.checkEnabled);
  EXPECT_EQ(v.downloadLabel, "Download update");
  downloading.total = 0;
  EXPECT_EQ(ReadUpdateCard(downloading, true, "en").progress, "Downloading… 0%");

  // A folder the program cannot write: no self-update rows, the hint, the installer.
  UpdateState stuck;
  stuck.stuck = "not-writable";
  stuck.release = offered;
  v = ReadUpdateCard(stuck, false, "en");
  EXPECT_FALSE(v.selfUpdateRows);
  EXPECT_TRUE(v.stuckHint.starts_with("Quillmere cannot write to its folder"));
  EXPECT_EQ(v.downloadLabel, "Download and install");
  EXPECT_FALSE(v.fetches);

  // Staged wins over offered; news and the error come with it.
  UpdateState staged;
  staged.release = offered;
  staged.staged = "/opt/q/quillmere.new";
  staged.stagedRelease = offered;
  staged.admin = true;
  staged.news = offered;
  staged.err = "Download failed: x";
  v = ReadUpdateCard(staged, true, "en");
  EXPECT_TRUE(v.staged && !v.offered && v.news);
  EXPECT_EQ(v.stagedTitle, "Version v0.2.0 is ready to install");
  EXPECT_EQ(v.stagedHint, "Installing it asks for the administrator password.");
  EXPECT_EQ(v.newsTitle, "Updated to version v0.2.0");
  EXPECT_EQ(v.error, "Download failed: x");
  EXPECT_TRUE(v.restartEnabled);
  staged.installing = true;
  EXPECT_FALSE(ReadUpdateCard(staged, true, "en").restartEnabled);
}

TEST_F(SettingsViewTest, AClientChangeMakesANewGenerationAndOneDebouncedSave) {
  app.previewRewriting = true;
  bool cancelled = false;
  app.previewCancel = [&cancelled] { cancelled = true; };
  state.localResult = "old";
  const auto generation = app.generation;
  const auto rewrite = app.previewRewriteID;
  const auto local = state.localVersion;

  frame([this](auto&) { app.cfg.Provider = "openai"; });
  EXPECT_EQ(app.generation, generation + 1);
  EXPECT_EQ(app.previewRewriteID, rewrite + 1);
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(app.previewRewriting);
  EXPECT_GT(state.localVersion, local);
  EXPECT_EQ(state.localResult, "");

  // A second change within the pause: one save, 400 ms after the last change, with both.
  clock.Advance(200ms);
  frame([this](auto&) { app.cfg.Model = "m2"; });
  clock.Advance(399ms);
  EXPECT_FALSE(std::filesystem::exists(app.path));
  clock.Advance(1ms);
  auto saved = config::Load(app.path);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Provider, "openai");
  EXPECT_EQ(saved->Model, "m2");
  EXPECT_EQ(clock.Pending(), 0u);

  // Nothing changed: no new generation and no save.
  frame([](auto&) {});
  EXPECT_EQ(app.generation, generation + 2);
  EXPECT_EQ(clock.Pending(), 0u);

  // A new session changes the client without touching the settings: new generation, no save.
  frame([this](auto&) { app.accountSession.token = "tok"; app.cfg.Provider = app.cfg.Provider; });
  EXPECT_EQ(app.generation, generation + 2);  // openai does not carry the session
  frame([this](auto&) { app.cfg.Provider = "official"; });
  clock.Advance(400ms);
  frame([this](auto&) { app.accountSession.token = "tok-2"; });
  EXPECT_EQ(app.generation, generation + 4);
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST_F(SettingsViewTest, AutomaticChangesReachTheWindowsAndThePreview) {
  std::atomic<int> synced{-1};
  hooks.syncAutoState = [&synced](bool on) { synced = on ? 1 : 0; };
  {
    std::lock_guard lock(app.mu);
    app.previewSource = "native";
  }
  frame([this](auto&) { app.cfg.Automatic = false; });
  EXPECT_EQ(synced, 0);
  EXPECT_EQ(app.previewNotice, "Automatic translation off");
  synced = -1;
  frame([this](auto&) { app.cfg.DelayMS = 900; });
  EXPECT_EQ(synced, -1);
}

TEST_F(SettingsViewTest, TheLocalEngineIsCheckedWhenItBecomesTheProviderOrItsPairChanges) {
  const std::string failed =
      "Could not check the language resources: " + localize::T("error.local.platform");
  frame([this](auto&) { app.cfg.Provider = "local"; });
  EXPECT_EQ(state.localLanguageError, failed);
  EXPECT_FALSE(state.localLanguageBusy);
  const auto checks = state.localLanguageVersion;

  struct Case {
    const char* name;
    std::function<void()> change;
    bool checked;
  } cases[] = {
      {"target", [this] { app.cfg.Target = "French"; }, true},
      {"pause", [this] { app.cfg.DelayMS = 1200; }, false},
      {"source to auto", [this] { app.cfg.Source = "auto"; }, false},
      {"target while auto", [this] { app.cfg.Target = "German"; }, false},
      {"source", [this] { app.cfg.Source = "ja"; }, true},
  };
  auto last = checks;
  for (const auto& c : cases) {
    state.localLanguageError.clear();
    frame([&c](auto&) { c.change(); });
    EXPECT_EQ(state.localLanguageVersion > last, c.checked) << c.name;
    EXPECT_EQ(state.localLanguageError, c.checked ? failed : "") << c.name;
    last = state.localLanguageVersion;
  }

  // Leaving the engine cancels a running check.
  bool cancelled = false;
  state.localLanguageBusy = true;
  state.localLanguageCancel = [&cancelled] { cancelled = true; };
  frame([this](auto&) { app.cfg.Provider = "mymemory"; });
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(state.localLanguageBusy);
}

TEST_F(SettingsViewTest, TheAPIKeyGoesToTheCredentialStoreOnlyWhenEdited) {
  store.entries["api-key"] = "stored";
  app.envKey = "from-env";
  app.apiKey = "from-env";
  // Changes elsewhere leave the stored key alone.
  frame([this](auto&) { app.cfg.Glossary = "a = b"; });
  EXPECT_EQ(store.entries["api-key"], "stored");
  // Typing the environment's key again is no edit either.
  frame([this](auto&) { app.apiKey = "from-env-x"; });
  EXPECT_EQ(store.entries["api-key"], "from-env-x");
  frame([this](auto&) { app.apiKey = "from-env"; });
  EXPECT_EQ(store.entries["api-key"], "from-env-x");

  // Without an environment key, emptying the field removes the stored key.
  app.envKey.clear();
  frame([this](auto&) { app.apiKey = ""; });
  EXPECT_EQ(store.entries.count("api-key"), 0u);

  // A store that refuses shows the failure on the status line.
  store.failWrites = true;
  frame([this](auto&) { app.apiKey = "new"; });
  EXPECT_EQ(app.status, "Could not save settings: store unavailable");
}

// A credential store whose writes of one secret wait until released.
class HeldStore final : public config::CredentialStore {
 public:
  std::expected<std::optional<std::string>, localize::Error> Read(std::string_view user) override {
    return inner.Read(user);
  }
  std::expected<void, localize::Error> Write(std::string_view user, std::string_view secret) override {
    if (secret == held) {
      std::unique_lock lock(mu);
      ++waiting;
      cv.notify_all();
      cv.wait(lock, [this] { return released; });
    }
    return inner.Write(user, secret);
  }
  std::expected<void, localize::Error> Delete(std::string_view user) override {
    return inner.Delete(user);
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  bool Waiting() {
    std::lock_guard lock(mu);
    return waiting > 0;
  }

  testing::MemoryCredentials inner;
  std::string held;
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  bool released = false;
};

TEST_F(SettingsViewTest, TheLastTypedKeyIsTheStoredOne) {
  // Typing "sk-1": the store of "sk-" is slow and ends after that of "sk-1".
  HeldStore slow;
  slow.held = "sk-";
  App typing(clock, slow);
  SettingsState fields;
  ActionWorkers first;
  first.Start(RunFrame(typing, fields, hooks, [&](auto&) { typing.apiKey = "sk-"; }));
  ASSERT_TRUE(waitFor([&] { return slow.Waiting(); }));
  ActionWorkers second;
  second.Start(RunFrame(typing, fields, hooks, [&](auto&) { typing.apiKey = "sk-1"; }));
  second.Wait();
  slow.Release();
  first.Wait();
  EXPECT_EQ(slow.inner.entries["api-key"], "sk-1");
}

TEST_F(SettingsViewTest, QuickTranslationShowsOnlyTheLatestText) {
  testing::ChatServer chat;
  app.cfg.Provider = "openai";
  app.cfg.Endpoint = chat.server.Base() + "/v1";
  app.cfg.Model = "m";
  frame([this](auto&) { state.input = "  bonjour \n"; });
  EXPECT_TRUE(read<bool>([this] { return CanTranslateLocally(state); }));
  LocalTranslate(app, state);
  EXPECT_EQ(state.localResult, "T(bonjour)");
  EXPECT_FALSE(state.localBusy);

  // Typing while a translation runs cancels it; its late result is not shown.
  chat.Hold();
  frame([this](auto&) { state.input = "salut"; });
  std::jthread running([this] { LocalTranslate(app, state); });
  ASSERT_TRUE(waitFor([&] { return read<bool>([this] { return state.localBusy; }); }));
  EXPECT_FALSE(read<bool>([this] { return CanTranslateLocally(state); }));
  frame([this](auto&) { state.input = "salut!"; });
  chat.Release();
  running.join();
  EXPECT_EQ(state.localResult, "");
  EXPECT_EQ(state.localError, "");
  EXPECT_FALSE(state.localBusy);

  // A failure shows its text.
  chat.failing = true;
  LocalTranslate(app, state);
  EXPECT_EQ(state.localResult, "");
  EXPECT_EQ(state.localError, "Translation service returned HTTP 500");
}

TEST_F(SettingsViewTest, SigningUpNeedsEightCharactersAndSignsInWithoutTheMailWhenItFails) {
  service.Reply(200, kSession);
  app.accountEmail = " ann@example.com ";
  state.accountPassword = "1234567";
  {
    std::lock_guard lock(app.mu);
    EXPECT_FALSE(StartAccount(app, state, true));
  }
  EXPECT_EQ(state.accountMessage, "Use a password of at least 8 characters");
  EXPECT_EQ(service.Count(), 0u);

  // Eight characters: signed up, signed in, stored, and the verification mail goes out.
  state.accountPassword = "12345678";
  const auto generation = app.generation;
  run(StartAccount(app, state, true));
  EXPECT_FALSE(state.accountBusy);
  EXPECT_EQ(app.accountSession.token, "tok-1");
  EXPECT_EQ(state.accountPassword, "");
  EXPECT_EQ(state.accountMessage, "Verification email sent. Open the link, then come back.");
  EXPECT_EQ(app.generation, generation + 1);
  EXPECT_EQ(store.entries[std::string(account::kSessionUser)], kSession);
  const auto calls = service.Requests();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].path, "/api/collections/users/records");
  EXPECT_EQ(calls[1].path, "/api/collections/users/auth-with-password");
  EXPECT_EQ(calls[2].path, "/api/collections/users/request-verification");

  // The verification mail failing still signs the user up, without its message.
  app.accountSession = {};
  state.accountPassword = "12345678";
  service.Reply([](const httplib::Request& req, httplib::Response& res) {
    res.status = req.path.ends_with("request-verification") ? 500 : 200;
    res.set_content(kSession, "application/json");
  });
  run(StartAccount(app, state, true));
  EXPECT_EQ(app.accountSession.token, "tok-1");
  EXPECT_EQ(state.accountMessage, "");

  // A refused sign-in keeps the password for another try and names no cause.
  app.accountSession = {};
  state.accountPassword = "wrong-pass";
  service.Reply(400, R"({"message":"Failed to authenticate."})");
  run(StartAccount(app, state, false));
  EXPECT_EQ(app.accountSession.token, "");
  EXPECT_EQ(state.accountPassword, "wrong-pass");
  EXPECT_EQ(state.accountMessage,
            "Could not sign in or save the session. Check your details and connection.");
}

TEST_F(SettingsViewTest, EmailRequestsSayOnlyWhatIsSafe) {
  struct Case {
    const char* email;
    int status;
    const char* message;
    std::size_t requests;
  } cases[] = {
      {"  ", 200, "Enter your email first", 0},
      {"ann@example.com", 200, "If an account uses this email, a password reset link was sent.", 1},
      {"nobody@example.com", 404, "Could not send the email. Try again later.", 1},
  };
  for (const auto& c : cases) {
    testing::RecordingServer one;
    one.Reply(c.status, "{}");
    state.accountBase = one.Base();
    app.accountEmail = c.email;
    std::optional<Action> action;
    {
      std::lock_guard lock(app.mu);
      action = SendAccountEmail(app, state, true);
    }
    if (action) run(std::move(action));
    EXPECT_EQ(state.accountMessage, c.message) << c.email;
    EXPECT_EQ(one.Count(), c.requests) << c.email;
  }
}

TEST_F(SettingsViewTest, VerifyingRefreshesAndSigningOutClearsOrRestores) {
  app.accountSession = *account::DecodeSession(kSession);
  store.entries[std::string(account::kSessionUser)] = kSession;
  service.Reply(200, kSession);
  run(CheckVerified(app, state));
  EXPECT_EQ(state.accountMessage, "Not verified yet. Open the link in the email, then try again.");
  EXPECT_EQ(service.Last().Header("Authorization"), "tok-1");

  service.Reply(200, kVerified);
  const auto generation = app.generation;
  run(CheckVerified(app, state));
  EXPECT_EQ(state.accountMessage, "");
  EXPECT_TRUE(app.accountSession.record.verified);
  EXPECT_EQ(app.generation, generation + 1);
  EXPECT_EQ(store.entries[std::string(account::kSessionUser)], kVerified);

  // A failed removal keeps the user signed in.
  store.failWrites = true;
  run(SignOut(app, state));
  EXPECT_EQ(app.accountSession.token, "tok-2");
  EXPECT_EQ(state.accountMessage, "Could not remove the saved session. Try signing out again.");

  store.failWrites = false;
  translate::cachePut(translate::CacheKey{}, "kept under the account");
  workers.Start(RunFrame(app, state, hooks, [this](auto& actions) {
    actions.push_back(SignOut(app, state));
  }));
  workers.Wait();
  EXPECT_EQ(app.accountSession.token, "");
  EXPECT_EQ(store.entries.count(std::string(account::kSessionUser)), 0u);
  EXPECT_FALSE(translate::cacheGet(translate::CacheKey{}));
  EXPECT_EQ(state.accountMessage, "");
}

TEST_F(SettingsViewTest, ARefreshLosesToASignOutDuringIt) {
  app.accountSession = *account::DecodeSession(kSession);
  service.Reply([this](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard lock(app.mu);
      app.accountSession = {};  // signed out while the refresh was under way
    }
    res.set_content(kVerified, "application/json");
  });
  RefreshAccount(app, state);
  EXPECT_EQ(app.accountSession.token, "");
  EXPECT_EQ(store.entries.count(std::string(account::kSessionUser)), 0u);
}

TEST_F(SettingsViewTest, TheLastFlipOfLaunchAtLoginIsTheRegisteredOne) {
  // On, then off at once: registering "on" is slow and ends after "off".
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  bool released = false;
  std::vector<bool> registered;
  state.registerLogin = [&](bool on) -> std::expected<void, localize::Error> {
    std::unique_lock lock(mu);
    if (on) {
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    }
    registered.push_back(on);
    return {};
  };
  ActionWorkers first;
  first.Start(RunFrame(app, state, hooks, [this](auto& actions) {
    ChangeOpenAtLogin(app, state, true, actions);
  }));
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(mu);
    return held;
  }));
  ActionWorkers second;
  second.Start(RunFrame(app, state, hooks, [this](auto& actions) {
    ChangeOpenAtLogin(app, state, false, actions);
  }));
  second.Wait();
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  first.Wait();
  ASSERT_FALSE(registered.empty());
  EXPECT_FALSE(registered.back());
  EXPECT_FALSE(app.openAtLogin);
}

TEST(DesktopExecArgumentTest, ThePathIsOneArgumentWhateverItHolds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/bin/quillmere", R"("/usr/bin/quillmere")"},
      {"/opt/my apps/quillmere", R"("/opt/my apps/quillmere")"},
      {"/home/a\"b/q", R"("/home/a\\"b/q")"},
      {"/tmp/$HOME`x`/q", R"("/tmp/\\$HOME\\`x\\`/q")"},
      {"/tmp/back\\slash/q", R"("/tmp/back\\\\slash/q")"},
      {"/tmp/100%/q", R"("/tmp/100%%/q")"},
      {"/tmp/new\nline/q", R"("/tmp/new\nline/q")"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(DesktopExecArgument(path), want) << path;
}

TEST_F(SettingsViewTest, LaunchAtLoginWritesTheAutostartEntry) {
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().string());
  const auto entry = dir / "autostart/quillmere.desktop";
  EXPECT_FALSE(OpenAtLoginRegistered());
  SetOpenAtLogin(app, true);
  EXPECT_TRUE(OpenAtLoginRegistered());
  const auto text = readFile(entry);
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\nName=Quillmere\n")) << text;
  EXPECT_NE(text.find(" --background\n"), std::string::npos) << text;
  SetOpenAtLogin(app, false);
  EXPECT_FALSE(std::filesystem::exists(entry));
  SetOpenAtLogin(app, false);  // already off
  EXPECT_EQ(app.status, "");

  // A folder that cannot be made puts the switch back and says why.
  std::ofstream(dir / "file") << "x";
  testing::ScopedEnv blocked("XDG_CONFIG_HOME", (dir / "file").string());
  app.openAtLogin = true;
  SetOpenAtLogin(app, true);
  EXPECT_FALSE(app.openAtLogin);
  EXPECT_TRUE(app.status.starts_with("Could not change the launch-at-login setting: ")) << app.status;
}


// The browser extension's switch sets the pairing host up in the user's browsers and takes it
// away; a failure puts the switch back and says why.
TEST_F(SettingsViewTest, TheBrowserExtensionSwitchSetsUpThePairingHost) {
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "config").string());
  testing::ScopedEnv home("HOME", (dir / "home").string());
  const auto chromium = dir / "config/chromium/NativeMessagingHosts/app.quillmere.pairing.json";
  const auto firefox = dir / "home/.mozilla/native-messaging-hosts/app.quillmere.pairing.json";
  EXPECT_FALSE(BrowserHostSetUp());

  auto flip = [&](bool on) {
    ActionWorkers flipped;
    flipped.Start(RunFrame(app, state, hooks, [&](auto& actions) { ChangeBrowserHost(app, state, on, actions); }));
    flipped.Wait();
  };
  flip(true);
  EXPECT_TRUE(state.browserHost);
  EXPECT_TRUE(BrowserHostSetUp());
  EXPECT_TRUE(std::filesystem::exists(chromium));
  EXPECT_TRUE(std::filesystem::exists(firefox));
  EXPECT_NE(readFile(chromium).find("\"allowed_origins\""), std::string::npos) << readFile(chromium);
  flip(false);
  EXPECT_FALSE(state.browserHost);
  EXPECT_FALSE(BrowserHostSetUp());
  EXPECT_FALSE(std::filesystem::exists(chromium));
  EXPECT_EQ(app.status, "");

  state.setUpBrowserHost = [](bool) -> std::expected<void, std::string> { return std::unexpected("disk full"); };
  flip(true);
  EXPECT_FALSE(state.browserHost);
  EXPECT_EQ(app.status, "Could not set up the browser extension: disk full");
}

}  // namespace
}  // namespace quillmere::app
