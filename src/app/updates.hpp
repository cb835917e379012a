#pragma once

// The update flows of the application: when the program looks for a new release and whether it
// fetches it, staging and installing it (at once with a relaunch, when the user quits, or while
// the user is away), the manual installer download, the messages for update errors, the news of
// the version the previous run installed, and the tray's update entry.
//
// The state lives in the application record (App::update, under App::mu); the lock is never
// held across a network transfer, staging or an install. The flags checking, downloading and
// installing keep the operations from overlapping: each refuses to start while a conflicting one
// runs. relaunchInto runs on the UI thread; every other operation on the caller's worker thread.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "activity/activity.hpp"
#include "app/app.hpp"
#include "app/window_side.hpp"
#include "base/cancel.hpp"
#include "update/stage.hpp"
#include "update/update.hpp"

namespace quillmere::app {

// The name of the news record in the settings folder.
inline constexpr std::string_view kNewsFile = "update-news.json";
// The name of the release record beside a staged program.
inline constexpr std::string_view kStagedReleaseFile = "release.json";

// The update loop's pauses: before the first round, between later rounds, and the least time
// between two automatic checks.
inline constexpr std::chrono::seconds kFirstCheckAfter{30};
inline constexpr std::chrono::seconds kRoundEvery{60};
inline constexpr std::chrono::hours kCheckEvery{12};
// How long the user must have been away before a staged version is installed with a restart.
inline constexpr std::chrono::seconds kIdleBeforeRestart{600};
// The time limits of a check, and of the look for an even newer release before installing.
inline constexpr std::chrono::seconds kCheckLimit{60};
inline constexpr std::chrono::seconds kNewerCheckLimit{8};
// The least time between two redraws of the settings window for download progress.
inline constexpr std::chrono::milliseconds kProgressRedrawEvery{200};

// Whether the program updates itself on this system ("windows", "darwin"). Elsewhere the manifest
// offers no asset: updates come with the system's packages and no checks run.
bool SelfUpdatingSystem(std::string_view system);

// What the update flows work with. The defaults are the running program's: its version, this
// system, the publisher's key, the manifest address built in, the user's folders, the activity
// of this process and the wall clock. The replaceable operations default to the update
// package's own (see Updates).
struct UpdateOps {
  std::string version;        // the running program's version ("dev" for a development build)
  std::string system;         // "windows", "darwin", "linux"
  std::string arch;           // "amd64", "arm64"
  bool keyed = false;         // the build carries a well-formed publisher key
  std::string publicKey;      // the publisher's key the downloads are checked against
  // The client checks and downloads are made with: its manifest address, HTTP client, watchdog
  // and retry waits (its version is set for each call).
  update::Client client;
  std::vector<std::filesystem::path> cacheDirs;     // where self-update downloads go
  std::vector<std::filesystem::path> downloadDirs;  // where the manual installer download goes
  std::chrono::milliseconds trialLimit = update::kTrialLimit;
  activity::Store* activity = nullptr;              // the user's last input
  std::function<std::chrono::system_clock::time_point()> wallClock;

  // The replaceable operations.
  // Check for a release against version.
  std::function<std::expected<update::Checked, update::Error>(const base::CancelToken&, std::string_view version)>
      check;
  // Fetch a release: check its signature, download it into cacheDirs, stage it beside target
  // (with its trial) and delete the downloaded zip. Returns the staged program.
  std::function<std::expected<std::filesystem::path, update::Error>(
      const base::CancelToken&, const std::filesystem::path& target, std::string_view version,
      const update::Progress& progress, const update::Asset& asset)>
      fetch;
  std::function<std::expected<std::filesystem::path, update::Error>()> target;
  std::function<update::Staged(const base::CancelToken&, const std::filesystem::path& target, std::string_view running)>
      resume;
  std::function<bool(const std::filesystem::path& target)> needsAdmin;
  std::function<std::expected<void, update::Error>(const std::filesystem::path& staged,
                                                   const std::filesystem::path& target)>
      install;
  std::function<std::expected<void, update::Error>(const std::filesystem::path& staged,
                                                   const std::filesystem::path& target)>
      installAsAdmin;
  // Quit and start target again; by default relaunchInto on the UI thread.
  std::function<void(const std::filesystem::path& target)> relaunch;

  // The running program's: version and system, the built-in key and manifest address, the
  // user's folders, this process's activity, the system's clock and the update package's
  // operations.
  static UpdateOps Defaults();
};

// The message key and text of an update error, tested in this order: a checksum mismatch, a
// failed signature check, a version that did not start, an interrupted download, anything else
// ("Download failed: {0}").
std::string updateError(const update::Error& error);

// The update flows of one application record. Created at start-up (after the record and the
// window side), destroyed before them; the destructor ends the update loop and waits for its
// workers, cancelling a transfer in progress (its partial file is kept and resumed next time).
class Updates {
 public:
  Updates(App& app, WindowSide& windows, UpdateOps ops = UpdateOps::Defaults());
  ~Updates();
  Updates(const Updates&) = delete;
  Updates& operator=(const Updates&) = delete;

  const UpdateOps& ops() const { return ops_; }

  // At start-up, before the update checks start: the program file and why it cannot update
  // itself, the news of the previous run, and a version staged by an earlier run picked up on a
  // worker (resumeStaged).
  void prepareUpdates();
  // Adopts the newest usable version staged by an earlier run, and cleans the other leftovers.
  void resumeStaged(const std::filesystem::path& target);
  // Whether release can be downloaded and installed automatically. The caller holds app.mu.
  bool selfUpdate(const std::optional<update::Release>& release) const;

  // Installs the staged version and relaunches, unless an even newer release came out (then
  // that one is downloaded instead).
  void restartToUpdate(bool manual);
  // UI thread: records the relaunch (the program alone, with "--background" unless the settings
  // window is shown) and asks the windows to quit; a refused quit abandons the relaunch.
  void relaunchInto(const std::filesystem::path& target);
  // The quit sequence, after the stop signal: installs the staged version without relaunching.
  void installOnQuit();
  // Once a round of the update loop: restarts to update while the user is away.
  void autoRestart();
  // Downloads the release's installer into the user's Downloads folder (when self-update is
  // impossible) and shows it in its folder.
  void downloadInstaller();

  // Starts the update loop, unless this is a development build or a system whose updates come
  // with its packages.
  void startUpdateChecks();
  // Wakes the update loop at once for a check (the automatic checks were switched on).
  void wakeUpdateChecks();
  // Looks for a newer release; fetches it when it may be downloaded automatically.
  void checkUpdate(bool manual);
  // Downloads, checks and stages the offered release.
  void fetchUpdate(bool manual);

  // The update card's "Got it": forgets the news and deletes its record.
  void dismissNews();
  // The tray's update entry: "Restart to update to {0}" when a version is staged, "Version {0}
  // is available" when one is offered, hidden otherwise.
  void showUpdateInTray();

  // The news record: "update-news.json" beside the settings file. Saving writes the release
  // through a temporary file, owner read/write only; a failure is only logged. Loading keeps
  // the record only when its version is the running one, and deletes it otherwise.
  std::filesystem::path NewsPath() const;
  void SaveNews(const update::Release& release);
  std::optional<update::Release> LoadNews();

 private:
  struct Loop;

  void Redraw();
  // Stores a download's progress and redraws at most once per kProgressRedrawEvery.
  update::Progress ProgressRecorder();

  App& app_;
  WindowSide& windows_;
  UpdateOps ops_;
  base::CancelToken cancel_;  // cancelled when the program stops
  std::shared_ptr<Loop> loop_;
  std::jthread resumeWorker_;
  std::jthread loopThread_;
  std::jthread stopWatcher_;
};

// Starts the relaunch recorded by relaunchInto, once the quit sequence has ended and the
// single-instance lock is released (else the new instance would hand over to this one). Returns
// whether a program was started; nothing recorded is not an error.
std::expected<bool, std::string> StartPendingRelaunch(App& app);

}  // namespace quillmere::app
