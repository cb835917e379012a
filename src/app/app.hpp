#pragma once

// The application record: one object created at start and alive until the process ends.
// `mu` (the app lock) guards every field unless its comment says otherwise; it is held only for
// short sections, never while calling the toolkit, the network or another lock.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "account/account.hpp"
#include "app/update_state.hpp"
#include "base/clock.hpp"
#include "base/signal.hpp"
#include "capture/snapshot.hpp"
#include "config/config.hpp"
#include "config/credentials.hpp"
#include "placement/placement.hpp"
#include "trigger/trace.hpp"

namespace quillmere::browserbridge {
class Server;
}

namespace quillmere::app {

class BridgeRunner;
struct StartSettings;

// A request to translate the focused field now (the shortcut, the tray).
struct ManualRequest {};

// The manual-request queue: it holds one request; a put never blocks and is dropped while one
// is waiting. Every accepted put wakes the monitor loop.
class ManualRequests {
 public:
  bool TryPut(ManualRequest) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      if (waiting_) return false;
      waiting_ = true;
      wake = wake_;
    }
    if (wake) wake();
    return true;
  }
  std::optional<ManualRequest> TryTake() {
    std::lock_guard lock(mu_);
    if (!waiting_) return std::nullopt;
    waiting_ = false;
    return ManualRequest{};
  }
  // Set by the monitor loop: called after every accepted put, without the queue's lock.
  void SetWake(std::function<void()> wake) {
    std::lock_guard lock(mu_);
    wake_ = std::move(wake);
  }

 private:
  std::mutex mu_;
  bool waiting_ = false;
  std::function<void()> wake_;
};

class App {
 public:
  App(base::Clock& clock, config::CredentialStore& credentials);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  mutable std::mutex mu;

  // Settings and identity.
  config::Config cfg;          // the settings in force
  std::filesystem::path path;  // the settings file chosen at start
  std::string apiKey;          // the API key in force (environment first, then the store)
  std::string envKey;          // the environment's API key as read at start, may be empty
  std::string systemLocale;    // the system's interface language, resolved against the catalogs
  std::uint64_t generation = 0;
  // Called under mu after every change of generation (raiseGeneration): the monitor loop's, which
  // sleeps while nothing it watches can change.
  std::function<void()> generationWake;
  void raiseGeneration() {
    ++generation;
    if (generationWake) generationWake();
  }
  bool openAtLogin = false;
  std::shared_ptr<base::Timer> saveTimer;  // the pending debounced save, if any
  // The settings file failed to load and still lies at `path`: the first save moves it aside
  // before it writes, so that the user's settings in it are not lost.
  bool unreadFile = false;

  // The account: the signed-in session (an empty token means signed out) and the e-mail field
  // of the sign-in form, filled from the stored session at start.
  account::Session accountSession;
  std::string accountEmail;

  // Status line of the settings window, and the last failure of the input hooks (empty while
  // they run).
  std::string status;
  std::string activityError;

  // Capture and the work versions: generation + workVersion is the version of the current
  // piece of work; workSource says where it came from ("native", "browser" or empty).
  std::uint64_t workVersion = 0;
  std::uint64_t nativeWorkVersion = 0;
  std::string workSource;

  // What the monitor loop keeps about the field it watches: the last capture for the
  // diagnostics ("capture"), where the busy sparkle goes, the hints and local-engine setup
  // messages already shown in this run, and the program's own write in progress or just done.
  nlohmann::ordered_json nativeDiagnostic = nlohmann::ordered_json::object();
  std::optional<capture::Rect> caret;
  std::set<std::string> hinted;
  std::set<std::string> localSetupShown;
  std::string suppressNativeIdentity;
  std::string suppressNativeText;
  std::string writingNativeIdentity;

  // The preview card's state; the window itself belongs to the UI.
  std::string previewSource;      // "native", "browser", "notice", or empty: none current
  std::string result;             // the body: the translation, or the error or notice text
  bool previewError = false;      // the body is an error or a notice
  std::string previewOriginal;    // the source text that was translated
  std::string previewSourceText;  // the source as it stands in the field
  capture::Snapshot nativeExpected;  // the field snapshot a native preview belongs to
  std::string previewStyle;
  std::string previewAppliedStyle;
  bool previewRewriting = false;
  std::function<void()> previewCancel;  // cancels the running re-translation, when set
  std::uint64_t previewRewriteID = 0;
  base::TimePoint previewCopiedUntil{};
  bool previewCopiedBoth = false;
  std::string previewNotice;
  base::TimePoint previewNoticeUntil{};
  int previewHeight = 0;
  int previewFit = 0;
  int previewMaxHeight = 0;
  std::optional<placement::Rect> previewAnchor;
  bool previewField = false;
  bool previewVisible = false;  // written by the UI when it shows or hides the window

  // The browser bridge, or none when it could not start; set once at the ready step.
  std::shared_ptr<browserbridge::Server> bridge;
  std::unique_ptr<BridgeRunner> bridgeRunner;  // its listener and stop watcher

  // The update state (what is offered, downloading, staged, installed) and the news of the
  // version the previous run installed.
  UpdateState update;

  // Work queues and signals; these need no lock.
  ManualRequests manual;
  base::Signal stop;                  // raised once, at quit
  base::Mailbox<int> updateWake{1};

  // The trigger trace, when QUILLMERE_TRACE names a file; set at start, before any worker runs.
  std::unique_ptr<trigger::Recorder> trace;

  // Set once when the user quits; written and read on the UI thread only.
  std::atomic<bool> quitting{false};

  // Asks the settings window to redraw without waiting (it only posts to the UI thread), so it
  // is called under the app lock. Set and cleared by the UI.
  std::function<void()> redrawSettings;

  // The diagnostics object (without the members only the export adds), taken under the lock.
  std::map<std::string, nlohmann::ordered_json> diagnostics() const;

  // Writes text as one log line and returns it unchanged.
  std::string logged(std::string text) const;

  // Opens the trigger trace named by the environment's TRACE value; a failure is logged as
  // "trace: <error>" and leaves no recorder.
  void openTrace();
  // Logs text, makes it the status line and asks the settings window to redraw.
  void setStatus(std::string text);

  // Debounced saving: a save 400 ms after the last call; a pending save done at once; a save now.
  void scheduleSave();
  void flushSave();
  void saveNow();

  // The three start-up lines of the log; first waits for the credential store (they tell
  // whether the user is signed in).
  void logStartup(const std::filesystem::path& settingsPath);

  // Waits until the API key and the account session read by StartApp are in the record; at
  // once for a record made by CreateApp. Called on the UI thread before anything reads them.
  void awaitCredentials();

  base::Clock& clock;
  config::CredentialStore& credentials;

  static constexpr base::Duration kSaveDelay = std::chrono::milliseconds(400);

 private:
  friend std::unique_ptr<App> StartApp(const StartSettings&, base::Clock&, config::CredentialStore&);
  std::mutex saving_;  // held for the whole of a save, so that the record outlives one in flight
  std::future<void> credentialsRead_;  // StartApp's read of the credential store
};

// The settings as start-up finds them.
struct StartSettings {
  std::filesystem::path path;
  config::Config cfg;
  std::optional<localize::Error> loadError;  // shown on the status line once the UI is ready
  bool separateConfig = false;                // CONFIG named the file: no single-instance lock
};

// Finds and reads the settings, sets the configured interface language and applies the
// ENDPOINT and MODEL overrides. Fails only when the settings folder cannot be determined or the
// carry-over from the earlier folder fails.
std::expected<StartSettings, localize::Error> LoadStartSettings();

// Creates the application record from the settings, carrying an API key
// found in an old settings file over into the credential store.
std::unique_ptr<App> CreateApp(const StartSettings& settings, base::Clock& clock,
                               config::CredentialStore& credentials);

// The same, with the credential store read on a worker (the keyring answers over D-Bus, and may
// first have to be started), so that the toolkit starts meanwhile. App::awaitCredentials
// waits for it; logStartup does, before the record's key and session are used.
std::unique_ptr<App> StartApp(const StartSettings& settings, base::Clock& clock,
                              config::CredentialStore& credentials);

}  // namespace quillmere::app
