#include "app/updates.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "localize/localize.hpp"
#include "support/fixtures.hpp"
#include "support/loopback_server.hpp"
#include "support/manual_clock.hpp"
#include "support/memory_credentials.hpp"
#include "support/window_side_double.hpp"
#include "update/publisher.hpp"
#include "update/release_server.hpp"
#include "update/sign.hpp"

namespace quillmere::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Eventually;
using testing::ReadText;
using testing::ReleaseServer;
using testing::TempDir;
using testing::WriteText;

using testing::Publisher;

// The stand-in program answering "--version" with version.
std::string Program(const std::string& version) { return ReadText(RELAUNCH_STANDIN) + "\nRELAUNCH:" + version; }

std::string Zip(const std::vector<std::pair<std::string, std::string>>& entries, const fs::path& scratch) {
  int code = 0;
  zip_t* z = zip_open(scratch.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  EXPECT_NE(z, nullptr);
  for (const auto& [name, bytes] : entries) {
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    EXPECT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0);
  }
  EXPECT_EQ(zip_close(z), 0);
  std::string bytes = ReadText(scratch);
  fs::remove(scratch);
  return bytes;
}

std::string Sha256(const std::string& bytes) {
  unsigned char sum[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(sum, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[2 * sizeof sum + 1];
  sodium_bin2hex(hex, sizeof hex, sum, sizeof sum);
  return hex;
}

// A program folder holding the running program 0.1.38 ("quillmere"), the settings folder, a
// loopback release server and the flows wired to them with the platform set to Windows.
class UpdatesTest : public ::testing::Test {
 protected:
  UpdatesTest() {
    localize::Init();
    localize::SetLocale("en");
    WriteText(target, "the old program");
    fs::permissions(target, fs::perms(0755));  // a program; the new one keeps its permissions
    fs::create_directories(settingsDir);
    app.path = settingsDir / "settings.json";
  }

  UpdateOps Ops(const std::string& version = "0.1.38") {
    UpdateOps ops;
    ops.version = version;
    ops.system = "windows";
    ops.arch = "amd64";
    ops.keyed = true;
    ops.publicKey = publisher.Key();
    ops.client.url = server.ManifestURL();
    ops.client.retryWaits = {0ms, 0ms, 0ms};
    ops.cacheDirs = {dir.path() / "cache"};
    ops.downloadDirs = {dir.path() / "downloads"};
    ops.activity = &activity;
    ops.wallClock = [this] { return std::chrono::system_clock::time_point() + clock.Now().time_since_epoch(); };
    ops.target = [this] { return std::expected<fs::path, update::Error>(target); };
    return ops;
  }

  // Serves a release whose zip holds a program reporting programVersion, signed by signer.
  update::Release Publish(const std::string& version, const std::string& programVersion = "",
                          const Publisher* signer = nullptr, bool badSum = false) {
    const std::string zip = Zip({{"readme.txt", "read me"}, {"Quillmere/Quillmere.exe",
                                                             Program(programVersion.empty() ? version : programVersion)}},
                                dir.path() / "scratch.zip");
    server.SetFile(zip);
    update::Release release;
    release.version = version;
    release.build = "270101";
    release.date = "2027-01-01";
    release.notes = "Notes of " + version;
    update::Asset asset;
    asset.url = server.FileURL();
    asset.file = "Quillmere-" + version + ".zip";
    asset.sha256 = badSum ? Sha256(zip + "x") : Sha256(zip);
    asset.size = static_cast<std::int64_t>(zip.size());
    asset.signature = (signer ? *signer : publisher).Sign(update::SignedMessage(version, asset));
    release.windows = asset;
    server.SetManifest(200, update::EncodeRelease(release));
    return release;
  }

  UpdateState State() {
    std::lock_guard lock(app.mu);
    return app.update;
  }
  std::string Status() {
    std::lock_guard lock(app.mu);
    return app.status;
  }
  std::size_t Checks() {
    auto seen = server.Requests();
    return static_cast<std::size_t>(
        std::count_if(seen.begin(), seen.end(), [](const auto& s) { return s.path == "/latest.json"; }));
  }
  // The user's last input, seconds ago on the test's clock.
  void InputAgo(std::chrono::seconds ago) {
    activity::State s;
    s.PID = 4242;
    s.Typing = true;
    activity.record(s);
    clock.Advance(ago);
  }

  TempDir dir;
  const fs::path target = dir.path() / "app" / "quillmere";
  const fs::path stageRoot = dir.path() / "app" / ".quillmere.update";
  const fs::path settingsDir = dir.path() / "config";
  const fs::path news = settingsDir / "update-news.json";
  testing::ManualClock clock;
  testing::MemoryCredentials store;
  App app{clock, store};
  testing::WindowSideDouble windows{app};
  activity::Store activity{clock, 1};
  Publisher publisher;
  ReleaseServer server;
};

TEST_F(UpdatesTest, OfferedDownloadedStagedInstalledAndRelaunched) {
  const auto release = Publish("0.2.0");
  Updates updates(app, windows, Ops());
  updates.prepareUpdates();
  EXPECT_EQ(State().stuck, "");

  // An automatic check finds the release, says so once and fetches it.
  updates.checkUpdate(false);
  auto s = State();
  ASSERT_EQ(s.err, "");
  EXPECT_EQ(s.release, release);
  EXPECT_EQ(s.staged, stageRoot / "0.2.0" / "quillmere");
  EXPECT_EQ(s.stagedVersion(), "0.2.0");
  EXPECT_FALSE(s.checking || s.downloading || s.installing);
  EXPECT_EQ(s.done, static_cast<std::int64_t>(release.windows->size));
  EXPECT_EQ(update::DecodeRelease(ReadText(stageRoot / "0.2.0" / "release.json")).value(), release);
  EXPECT_EQ(Status(), "Version 0.2.0 is available");
  EXPECT_EQ(windows.TrayLabels().back(), "Restart to update to 0.2.0");
  // The downloaded zip is gone; the staged program stays.
  EXPECT_TRUE(fs::is_empty(dir.path() / "cache"));

  // The restart installs it (nothing newer came out) and asks for a relaunch in the tray.
  updates.restartToUpdate(true);
  s = State();
  EXPECT_EQ(s.err, "");
  EXPECT_EQ(s.installed, "0.2.0");
  EXPECT_TRUE(s.staged.empty());
  EXPECT_FALSE(s.release);
  EXPECT_EQ(ReadText(target), Program("0.2.0"));
  EXPECT_EQ(update::DecodeRelease(ReadText(news)).value(), release);
  EXPECT_EQ(windows.RelaunchQuits(), 1);
  ASSERT_TRUE(s.relaunch);
  EXPECT_EQ(s.relaunch->program, target);
  EXPECT_EQ(s.relaunch->args, std::vector<std::string>{"--background"});

  // The same version offered again before the restart is not offered.
  const auto downloads = server.Downloads();
  updates.checkUpdate(true);
  EXPECT_FALSE(State().release);
  EXPECT_EQ(server.Downloads(), downloads);

  // Once the quit has let go of the lock, the new program starts with the new arguments.
  const fs::path report = dir.path() / "relaunched";
  testing::ScopedEnv env("QUILLMERE_TEST_RELAUNCH_REPORT", report.string());
  EXPECT_FALSE(fs::exists(report));
  EXPECT_EQ(StartPendingRelaunch(app), true);
  ASSERT_TRUE(Eventually([&] { return fs::exists(report); }, 20s));
  EXPECT_EQ(ReadText(report), "0.2.0\n--background");
  EXPECT_EQ(StartPendingRelaunch(app), false);  // started once
}

TEST_F(UpdatesTest, TheRelaunchKeepsAShownSettingsWindowAndGivesUpWhenTheQuitIsRefused) {
  Updates updates(app, windows, Ops());
  windows.SetSettingsFacts({.exists = true, .visible = true});
  updates.relaunchInto(target);
  ASSERT_TRUE(State().relaunch);
  EXPECT_EQ(State().relaunch->args, std::vector<std::string>{});

  windows.SetSettingsFacts({.exists = true, .visible = false});
  updates.relaunchInto(target);
  ASSERT_TRUE(State().relaunch);
  EXPECT_EQ(State().relaunch->args, std::vector<std::string>{"--background"});

  windows.quitAllowed = false;
  updates.relaunchInto(target);
  EXPECT_FALSE(State().relaunch);
  EXPECT_EQ(StartPendingRelaunch(app), false);
}

TEST_F(UpdatesTest, AVersionThatFailsIsRefusedForTheRestOfTheRun) {
  Publisher stranger;
  struct Case {
    const char* name;
    std::function<void()> publish;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"signed by someone else", [&] { Publish("0.2.0", "", &stranger); },
       "The downloaded version is not signed by Quillmere's developer and was discarded."},
      {"reports another version", [&] { Publish("0.2.0", "0.2.0-beta"); },
       "The downloaded version would not start on this computer, so it was not installed."},
      {"checksum mismatch", [&] { Publish("0.2.0", "", nullptr, true); },
       "The download did not match its checksum and was discarded. Please try again later."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    App fresh{clock, store};
    fresh.path = app.path;
    testing::WindowSideDouble side{fresh};
    c.publish();
    Updates updates(fresh, side, Ops());
    updates.prepareUpdates();
    updates.checkUpdate(false);
    const auto downloads = server.Downloads();
    UpdateState s;
    {
      std::lock_guard lock(fresh.mu);
      s = fresh.update;
    }
    // Shown even after an automatic check: it is not an interruption.
    EXPECT_EQ(s.err, c.message);
    EXPECT_EQ(s.refused, "0.2.0");
    EXPECT_TRUE(s.staged.empty());
    EXPECT_FALSE(fs::exists(stageRoot / "0.2.0"));
    // Still offered, never fetched again, not even by hand; the status line announced it once.
    {
      std::lock_guard lock(fresh.mu);
      EXPECT_EQ(fresh.status, "Version 0.2.0 is available");
      fresh.status.clear();
    }
    updates.checkUpdate(false);
    updates.fetchUpdate(true);
    {
      std::lock_guard lock(fresh.mu);
      EXPECT_EQ(fresh.status, "");
      EXPECT_EQ(fresh.update.release->version, "0.2.0");
      EXPECT_FALSE(updates.selfUpdate(fresh.update.release));
    }
    EXPECT_EQ(server.Downloads(), downloads);
  }
}

TEST_F(UpdatesTest, NetworkErrorsAreSilentInTheBackgroundAndShownWhenAsked) {
  // A check without a server.
  {
    auto ops = Ops();
    ops.client.url = "http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/latest.json";
    Updates updates(app, windows, ops);
    updates.prepareUpdates();
    updates.checkUpdate(false);
    EXPECT_EQ(State().err, "");
    updates.checkUpdate(true);
    EXPECT_TRUE(State().err.starts_with("Could not check for updates: ")) << State().err;
    EXPECT_GT(State().err.size(), std::string("Could not check for updates: ").size());
    EXPECT_FALSE(State().checking);
  }

  // A download the server keeps failing: four tries, then silence in the background.
  Publish("0.2.0");
  Updates updates(app, windows, Ops());
  updates.prepareUpdates();
  for (int i = 0; i < 4; ++i) server.Queue(ReleaseServer::Fault::Status, 503);
  updates.checkUpdate(false);
  auto s = State();
  EXPECT_EQ(s.err, "");
  EXPECT_EQ(s.refused, "");
  EXPECT_TRUE(s.staged.empty());
  EXPECT_FALSE(s.downloading);
  // By hand the same failure is shown.
  for (int i = 0; i < 4; ++i) server.Queue(ReleaseServer::Fault::Status, 503);
  updates.fetchUpdate(true);
  EXPECT_EQ(State().err, "The download was interrupted. It continues where it stopped next time.");
  // The next attempt goes through.
  updates.fetchUpdate(false);
  EXPECT_EQ(State().err, "");
  EXPECT_EQ(State().stagedVersion(), "0.2.0");
}

TEST_F(UpdatesTest, InstallsOnQuitWithoutRelaunching) {
  const auto release = Publish("0.2.0");
  Updates updates(app, windows, Ops());
  updates.prepareUpdates();
  updates.checkUpdate(false);
  ASSERT_EQ(State().stagedVersion(), "0.2.0");

  // An install that is already running, or one that needs elevated rights, is left alone.
  for (bool UpdateState::*flag : {&UpdateState::installing, &UpdateState::admin}) {
    {
      std::lock_guard lock(app.mu);
      app.update.*flag = true;
    }
    updates.installOnQuit();
    EXPECT_EQ(ReadText(target), "the old program");
    std::lock_guard lock(app.mu);
    app.update.*flag = false;
  }

  testing::LogCapture log;
  updates.installOnQuit();
  EXPECT_EQ(ReadText(target), Program("0.2.0"));
  EXPECT_EQ(update::DecodeRelease(ReadText(news)).value(), release);
  EXPECT_EQ(windows.RelaunchQuits(), 0);
  EXPECT_FALSE(State().relaunch);
  const auto lines = log.Lines();
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) {
    return l.find("update: installed 0.2.0 on quit") != std::string::npos;
  }));
}

TEST_F(UpdatesTest, RestartsOnlyWhileTheUserIsAway) {
  Publish("0.2.0");
  Updates updates(app, windows, Ops());
  updates.prepareUpdates();
  updates.checkUpdate(false);
  ASSERT_EQ(State().stagedVersion(), "0.2.0");
  const WindowSide::SettingsFacts hidden{.exists = true, .visible = false};
  {
    std::lock_guard lock(app.mu);
    app.cfg.AutoRestart = true;
  }

  // Each of these keeps the program running.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> undo;
  };
  auto setFacts = [&](WindowSide::SettingsFacts f) { return [&, f] { windows.SetSettingsFacts(f); }; };
  auto locked = [&](std::function<void()> fn) {
    return [&, fn] {
      std::lock_guard lock(app.mu);
      fn();
    };
  };
  const std::vector<Case> cases = {
      {"no input known yet", [] {}, [] {}},
      {"input 599 s ago", [&] { InputAgo(599s); }, [] {}},
      {"restarting while idle is off", [&] { InputAgo(600s); locked([&] { app.cfg.AutoRestart = false; })(); },
       locked([&] { app.cfg.AutoRestart = true; })},
      {"a preview is shown", locked([&] { app.previewSource = "native"; }), locked([&] { app.previewSource.clear(); })},
      {"the settings window is shown", setFacts({.exists = true, .visible = true}), setFacts(hidden)},
      {"there is no settings window", setFacts({}), setFacts(hidden)},
      {"a quick translation runs", setFacts({.exists = true, .quickBusy = true}), setFacts(hidden)},
      {"the quick translation box holds text", setFacts({.exists = true, .quickEmpty = false}), setFacts(hidden)},
  };
  windows.SetSettingsFacts(hidden);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    updates.autoRestart();
    EXPECT_EQ(State().stagedVersion(), "0.2.0");
    EXPECT_EQ(ReadText(target), "the old program");
    c.undo();
  }

  updates.autoRestart();
  EXPECT_EQ(State().installed, "0.2.0");
  EXPECT_EQ(ReadText(target), Program("0.2.0"));
  EXPECT_EQ(windows.RelaunchQuits(), 1);
}

TEST_F(UpdatesTest, AFailedInstallSaysWhyAndASignatureFailureForgetsTheStagedVersion) {
  struct Case {
    update::Error error;
    std::string message;
    bool staysStaged;
  };
  const std::vector<Case> cases = {
      {update::Error::Plain("move quillmere: Permission denied"),
       "Could not install the update: move quillmere: Permission denied", true},
      {update::Error::Wrap(update::Sentinel::SignatureCheckFailed, "not signed by the publisher"),
       "The downloaded version is not signed by Quillmere's developer and was discarded.", false},
  };
  Publish("0.2.0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto ops = Ops();
    ops.install = [&](const fs::path&, const fs::path&) -> std::expected<void, update::Error> {
      return std::unexpected(c.error);
    };
    Updates updates(app, windows, ops);
    updates.prepareUpdates();
    updates.checkUpdate(true);
    ASSERT_EQ(State().stagedVersion(), "0.2.0");
    updates.restartToUpdate(true);
    auto s = State();
    EXPECT_EQ(s.err, c.message);
    EXPECT_FALSE(s.installing);
    EXPECT_EQ(s.installed, "");
    EXPECT_EQ(s.stagedVersion(), c.staysStaged ? "0.2.0" : "");
    EXPECT_EQ(s.refused, c.staysStaged ? "" : "0.2.0");
    EXPECT_FALSE(s.relaunch);
    EXPECT_EQ(windows.TrayLabels().back(), c.staysStaged ? "Restart to update to 0.2.0" : "Version 0.2.0 is available");
    fs::remove_all(stageRoot);
    std::lock_guard lock(app.mu);
    app.update = {};
  }
  EXPECT_EQ(windows.RelaunchQuits(), 0);
}

TEST_F(UpdatesTest, NothingElseStartsWhileADownloadRuns) {
  Publish("0.2.0");
  auto ops = Ops();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> fetches{0};
  const Updates donor(app, windows, Ops());  // its fetch is the package's own, into this test's folders
  ops.fetch = [&](const base::CancelToken& cancel, const fs::path& t, std::string_view v, const update::Progress& p,
                  const update::Asset& a) {
    ++fetches;
    released.wait();
    return donor.ops().fetch(cancel, t, v, p, a);
  };
  Updates updates(app, windows, ops);
  updates.prepareUpdates();
  std::jthread background([&] { updates.checkUpdate(false); });
  // The state says "downloading" just before the fetch itself begins.
  ASSERT_TRUE(Eventually([&] { return State().downloading && fetches == 1; }));
  const auto checks = Checks();
  updates.checkUpdate(true);
  updates.fetchUpdate(true);
  updates.downloadInstaller();
  EXPECT_EQ(Checks(), checks);
  EXPECT_EQ(fetches, 1);
  EXPECT_TRUE(windows.ShownInFolder().empty());
  release.set_value();
  background.join();
  EXPECT_EQ(State().stagedVersion(), "0.2.0");
  EXPECT_EQ(fetches, 1);
}

TEST_F(UpdatesTest, AnEvenNewerReleaseIsDownloadedInsteadOfInstalled) {
  Publish("0.2.0");
  Updates updates(app, windows, Ops());
  updates.prepareUpdates();
  updates.checkUpdate(false);
  ASSERT_EQ(State().stagedVersion(), "0.2.0");

  Publish("0.3.0");
  updates.restartToUpdate(true);
  auto s = State();
  EXPECT_EQ(Status(), "Version 0.3.0 came out since; downloading it…");
  EXPECT_EQ(s.stagedVersion(), "0.3.0");
  EXPECT_FALSE(s.installing);
  EXPECT_EQ(s.installed, "");
  EXPECT_EQ(ReadText(target), "the old program");
  EXPECT_FALSE(fs::exists(stageRoot / "0.2.0"));
  EXPECT_EQ(windows.RelaunchQuits(), 0);
}

TEST_F(UpdatesTest, AStagedVersionOfAnEarlierRunIsAdopted) {
  auto stage = [&](const std::string& folder, const std::string& recorded) {
    WriteText(stageRoot / folder / "quillmere", Program(folder));
    fs::permissions(stageRoot, fs::perms(0700));  // the user's alone, as staging makes it
    update::Release r;
    r.version = recorded;
    WriteText(stageRoot / folder / "release.json", update::EncodeRelease(r));
  };
  stage("0.2.0", "0.2.0");
  stage("0.3.0", "0.3.0");
  WriteText(dir.path() / "app" / ".quillmere.old-77", "an old program");
  Updates updates(app, windows, Ops());
  updates.prepareUpdates();
  ASSERT_TRUE(Eventually([&] { return !State().staged.empty(); }));
  EXPECT_EQ(State().staged, stageRoot / "0.3.0" / "quillmere");
  EXPECT_TRUE(Eventually([&] { return !fs::exists(stageRoot / "0.2.0"); }));
  EXPECT_FALSE(fs::exists(dir.path() / "app" / ".quillmere.old-77"));
  EXPECT_TRUE(Eventually([&] {
    auto labels = windows.TrayLabels();
    return !labels.empty() && labels.back() == "Restart to update to 0.3.0";
  }));

  // A newest stage folder whose record names another version is not adopted: the leftovers go.
  App other{clock, store};
  other.path = app.path;
  testing::WindowSideDouble side{other};
  stage("0.4.0", "0.5.0");
  {
    Updates later(other, side, Ops());
    later.prepareUpdates();
  }  // waits for the worker
  std::lock_guard lock(other.mu);
  EXPECT_TRUE(other.update.staged.empty());
  EXPECT_FALSE(fs::exists(stageRoot));
}

TEST_F(UpdatesTest, TheInstallerDownloadShowsTheFileInItsFolder) {
  const auto release = Publish("0.2.0");
  Updates updates(app, windows, Ops());
  {
    std::lock_guard lock(app.mu);
    app.update.stuck = "not-writable";
    app.update.release = release;
  }
  updates.downloadInstaller();
  const fs::path file = dir.path() / "downloads" / "Quillmere-0.2.0.zip";
  EXPECT_EQ(windows.ShownInFolder(), std::vector<fs::path>{file});
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(Status(),
            "Installer shown in its folder: extract it and replace this version's files, then reopen Quillmere.");
  EXPECT_FALSE(State().downloading);

  // A failed download says why.
  auto broken = release;
  broken.windows->file = "Other.zip";
  broken.windows->sha256 = Sha256("something else");
  {
    std::lock_guard lock(app.mu);
    app.update.release = broken;
  }
  updates.downloadInstaller();
  EXPECT_EQ(State().err, "The download did not match its checksum and was discarded. Please try again later.");
  EXPECT_EQ(windows.ShownInFolder().size(), 1u);
}

TEST_F(UpdatesTest, ChecksAfter30sThenEvery12HoursAndWhenWoken) {
  Publish("0.1.38");  // nothing newer
  Updates updates(app, windows, Ops());
  updates.startUpdateChecks();
  auto waiting = [&] { return Eventually([&] { return clock.Pending() == 1; }); };
  auto step = [&](base::Duration d) {
    EXPECT_TRUE(waiting());
    clock.Advance(d);
    EXPECT_TRUE(waiting());  // the round is over once the loop waits again
  };

  step(29s);
  EXPECT_EQ(Checks(), 0u);
  step(1s);
  EXPECT_EQ(Checks(), 1u);
  EXPECT_TRUE(State().upToDate);
  // Rounds every minute; the next check once 12 hours have passed.
  step(12h - 2min);
  EXPECT_EQ(Checks(), 1u);
  for (int i = 0; i < 3 && Checks() == 1; ++i) step(60s);
  EXPECT_EQ(Checks(), 2u);

  // Switched off, a wake and the rounds check nothing; switched on again, a wake checks at once
  // although the last check ran minutes ago.
  {
    std::lock_guard lock(app.mu);
    app.cfg.NoUpdateCheck = true;
  }
  updates.wakeUpdateChecks();
  step(60s);
  step(60s);
  EXPECT_EQ(Checks(), 2u);
  {
    std::lock_guard lock(app.mu);
    app.cfg.NoUpdateCheck = false;
  }
  updates.wakeUpdateChecks();
  EXPECT_TRUE(Eventually([&] { return Checks() == 3u; }));
  // The stop ends the loop.
  app.stop.Raise();
  EXPECT_TRUE(Eventually([&] { return clock.Pending() == 0; }));
}

TEST_F(UpdatesTest, NoChecksForADevelopmentBuildOrWhereUpdatesComeWithTheSystem) {
  Publish("0.2.0");
  for (const auto& [version, system] : {std::pair{"dev", "windows"}, std::pair{"0.1.38", "linux"}}) {
    SCOPED_TRACE(std::string(version) + " on " + system);
    auto ops = Ops(version);
    ops.system = system;
    Updates updates(app, windows, ops);
    updates.prepareUpdates();
    EXPECT_EQ(State().stuck, "unsupported");
    updates.startUpdateChecks();
    updates.wakeUpdateChecks();
    EXPECT_EQ(clock.Pending(), 0u);
    clock.Advance(12h);
  }
  EXPECT_EQ(Checks(), 0u);
  // Nothing for Linux in a manifest.
  auto linux = Ops();
  linux.system = "linux";
  Updates updates(app, windows, linux);
  updates.checkUpdate(true);
  EXPECT_TRUE(State().upToDate);
  EXPECT_FALSE(State().release);
}

TEST_F(UpdatesTest, TheNewsRecordIsWrittenWholeForItsOwnerAndShownUntilDismissed) {
  update::Release release;
  release.version = "0.2.0";
  release.notes = "Faster.";
  // An earlier record, readable by others and linked elsewhere.
  WriteText(news, "earlier");
  fs::permissions(news, fs::perms(0644));
  fs::create_hard_link(news, dir.path() / "linked");
  {
    Updates updates(app, windows, Ops());
    updates.SaveNews(release);
  }
  EXPECT_EQ(testing::Mode(news), 0600u);
  EXPECT_EQ(update::DecodeRelease(ReadText(news)).value(), release);
  EXPECT_EQ(ReadText(dir.path() / "linked"), "earlier");  // replaced, not written over
  EXPECT_EQ(std::distance(fs::directory_iterator(settingsDir), fs::directory_iterator()), 1);

  // The new version shows it at every start until it is dismissed.
  for (int start = 0; start < 2; ++start) {
    App next{clock, store};
    next.path = app.path;
    testing::WindowSideDouble side{next};
    Updates updates(next, side, Ops("0.2.0"));
    updates.prepareUpdates();
    std::lock_guard lock(next.mu);
    EXPECT_EQ(next.status, "Updated to version 0.2.0");
    EXPECT_EQ(next.update.news, release);
  }
  {
    App next{clock, store};
    next.path = app.path;
    next.status = "Could not read settings: x";
    testing::WindowSideDouble side{next};
    Updates updates(next, side, Ops("0.2.0"));
    updates.prepareUpdates();
    {
      std::lock_guard lock(next.mu);
      EXPECT_EQ(next.status, "Could not read settings: x");  // another status stays
      EXPECT_TRUE(next.update.news);
    }
    updates.dismissNews();
    std::lock_guard lock(next.mu);
    EXPECT_FALSE(next.update.news);
    EXPECT_FALSE(fs::exists(news));
  }

  // An older copy of the program, or a record it cannot read, deletes it.
  for (const std::string& content : {update::EncodeRelease(release), std::string("{not json")}) {
    WriteText(news, content);
    Updates updates(app, windows, Ops("0.1.38"));
    updates.prepareUpdates();
    EXPECT_FALSE(State().news);
    EXPECT_FALSE(fs::exists(news));
  }
}

TEST(UpdateError, MessagesInTheirOrder) {
  localize::Init();
  localize::SetLocale("en");
  using update::Error;
  using update::Sentinel;
  auto both = Error::Network("q.zip", "HTTP 503");
  both.sentinel = Sentinel::ChecksumMismatch;
  const std::vector<std::pair<Error, std::string>> cases = {
      {both, "The download did not match its checksum and was discarded. Please try again later."},
      {Error::Wrap(Sentinel::SignatureCheckFailed, "unsigned"),
       "The downloaded version is not signed by Quillmere's developer and was discarded."},
      {Error::Wrap(Sentinel::DidNotStart, "reported version \"0.2\""),
       "The downloaded version would not start on this computer, so it was not installed."},
      {Error::Network("q.zip", "unexpected EOF"), "The download was interrupted. It continues where it stopped next time."},
      {Error::Plain("HTTP 404"), "Download failed: HTTP 404"},
  };
  for (const auto& [error, message] : cases) EXPECT_EQ(updateError(error), message) << error.Text();
}

}  // namespace
}  // namespace quillmere::app
