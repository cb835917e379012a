#include "app/updates.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>

#if defined(__linux__)
#include <pthread.h>
#endif

#include "app/identity.hpp"
#include "app/update_launch.hpp"
#include "applog/applog.hpp"
#include "base/file.hpp"
#include "base/text.hpp"
#include "fmt/format.h"
#include "localize/localize.hpp"
#include "update/sign.hpp"

namespace quillmere::app {

namespace fs = std::filesystem;
using localize::T;

// The update loop's wait: a round is due (its timer fired), a wake request came, or the
// program stops. Shared with the clock's timer, which may outlive the flows.
struct Updates::Loop {
  enum class Outcome { Due, Woken, Stopped };

  std::mutex mu;
  std::condition_variable cv;
  bool due = false;
  bool woken = false;
  bool stopping = false;

  void set(bool Loop::*flag) {
    {
      std::lock_guard lock(mu);
      this->*flag = true;
    }
    cv.notify_all();
  }

  // Waits for delay on clock, a wake request or the stop.
  Outcome wait(base::Clock& clock, base::Duration delay, const std::shared_ptr<Loop>& self) {
    auto timer = clock.AfterFunc(delay, [weak = std::weak_ptr<Loop>(self)] {
      if (auto loop = weak.lock()) loop->set(&Loop::due);
    });
    Outcome outcome = Outcome::Due;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [this] { return due || woken || stopping; });
      if (stopping) {
        outcome = Outcome::Stopped;
      } else if (woken) {
        outcome = Outcome::Woken;
      }
      due = false;
      woken = false;
    }
    timer->Stop();
    return outcome;
  }
};

namespace {

std::string versionOf(const std::optional<update::Release>& release) {
  return release ? release->version : std::string();
}

}  // namespace

bool SelfUpdatingSystem(std::string_view system) { return system == "windows" || system == "darwin"; }

UpdateOps UpdateOps::Defaults() {
  UpdateOps ops;
  ops.version = std::string(kVersion);
  ops.system = std::string(kOS);
  ops.arch = std::string(kArch);
  ops.keyed = update::SelfUpdateOffered();
  ops.publicKey = std::string(update::PublisherKey());
  ops.cacheDirs = update::CacheDirs();
  ops.downloadDirs = update::Dirs();
  ops.activity = &activity::Process();
  ops.wallClock = [] { return std::chrono::system_clock::now(); };
  return ops;
}

std::string updateError(const update::Error& error) {
  if (error.Is(update::Sentinel::ChecksumMismatch)) return T("update.checksum");
  if (error.Is(update::Sentinel::SignatureCheckFailed)) return T("update.signature");
  if (error.Is(update::Sentinel::DidNotStart)) return T("update.blocked");
  if (error.Net()) return T("update.network");
  return T("update.downloadFailed", error.Text());
}

Updates::Updates(App& app, WindowSide& windows, UpdateOps ops)
    : app_(app), windows_(windows), ops_(std::move(ops)), loop_(std::make_shared<Loop>()) {
  // The operations not replaced are the update package's own.
  if (!ops_.wallClock) ops_.wallClock = [] { return std::chrono::system_clock::now(); };
  if (!ops_.check) {
    ops_.check = [this](const base::CancelToken& cancel, std::string_view version) {
      update::Client client = ops_.client;
      client.version = std::string(version);
      return client.Check(cancel, ops_.system, ops_.arch);
    };
  }
  if (!ops_.fetch) {
    ops_.fetch = [this](const base::CancelToken& cancel, const fs::path& target, std::string_view version,
                        const update::Progress& progress,
                        const update::Asset& asset) -> std::expected<fs::path, update::Error> {
      if (auto signedBy = update::VerifyWith(ops_.publicKey, version, asset); !signedBy) {
        return std::unexpected(signedBy.error());
      }
      update::Client client = ops_.client;
      client.version = ops_.version;
      auto zip = client.Download(cancel, progress, asset, ops_.cacheDirs);
      if (!zip) return std::unexpected(zip.error());
      auto staged = update::Stage(cancel, *zip, asset.sha256, target, version, ops_.trialLimit);
      std::error_code ec;
      fs::remove(*zip, ec);
      return staged;
    };
  }
  if (!ops_.target) ops_.target = [] { return update::Target(); };
  if (!ops_.resume) ops_.resume = update::Resume;
  if (!ops_.needsAdmin) ops_.needsAdmin = update::NeedsAdmin;
  if (!ops_.install) ops_.install = update::Install;
  if (!ops_.installAsAdmin) ops_.installAsAdmin = update::InstallAsAdmin;
  if (!ops_.relaunch) {
    ops_.relaunch = [this](const fs::path& target) { windows_.post([this, target] { relaunchInto(target); }); };
  }
  // The program's stop ends the loop and any transfer in progress.
  stopWatcher_ = std::jthread([this](std::stop_token stop) {
#if defined(__linux__)
    pthread_setname_np(pthread_self(), "updates-stop");
#endif
    if (app_.stop.Wait(stop)) {
      cancel_.Cancel();
      loop_->set(&Loop::stopping);
    }
  });
}

Updates::~Updates() {
  cancel_.Cancel();
  loop_->set(&Loop::stopping);
  loopThread_ = {};
  resumeWorker_ = {};
  stopWatcher_ = {};
}

void Updates::Redraw() { windows_.redrawSettings(); }

update::Progress Updates::ProgressRecorder() {
  return [this, last = std::optional<base::TimePoint>()](std::int64_t done, std::int64_t total) mutable {
    {
      std::lock_guard lock(app_.mu);
      app_.update.done = done;
      app_.update.total = total;
    }
    const auto now = app_.clock.Now();
    if (!last || now - *last > kProgressRedrawEvery) {
      last = now;
      Redraw();
    }
  };
}

// ---- Staging and installing ----

bool Updates::selfUpdate(const std::optional<update::Release>& release) const {
  const auto& u = app_.update;
  if (!release || !u.stuck.empty() || release->version == u.refused || !ops_.keyed) return false;
  return release->UpdateAsset(ops_.system, ops_.arch).has_value();
}

void Updates::prepareUpdates() {
  auto target = ops_.target();
  std::string stuck;
  if (!target || !update::ParseVersion(ops_.version) || !SelfUpdatingSystem(ops_.system)) {
    stuck = "unsupported";
  } else {
    stuck = update::Stuck(*target);
  }
  auto news = LoadNews();
  const fs::path path = target ? *target : fs::path();
  {
    std::lock_guard lock(app_.mu);
    app_.update.target = path;
    app_.update.stuck = stuck;
    app_.update.news = news;
    if (news && app_.status.empty()) app_.status = T("update.updated", news->version);
  }
  applog::Log(fmt::format("update: target {} stuck {}", base::Quote(base::PathText(path)), base::Quote(stuck)));
  if (news) Redraw();
  if (stuck.empty()) resumeWorker_ = std::jthread([this, path] { resumeStaged(path); });
}

void Updates::resumeStaged(const fs::path& target) {
  auto found = ops_.resume(cancel_, target, ops_.version);
  std::optional<update::Release> record;
  if (!found.program.empty()) {
    if (auto text = base::ReadFile(found.program.parent_path() / kStagedReleaseFile)) {
      if (auto decoded = update::DecodeRelease(*text); decoded && decoded->version == found.version) {
        record = std::move(*decoded);
      }
    }
    if (!record) found = {};
  }
  bool adopted = false;
  {
    std::lock_guard lock(app_.mu);
    auto& u = app_.update;
    if (u.downloading) return;
    if (record && u.staged.empty()) {
      u.staged = found.program;
      u.stagedRelease = record;
      u.admin = ops_.needsAdmin(target);
      adopted = true;
    }
    // What is recorded stays; everything else beside the program goes.
    update::CleanLeftovers(target, u.staged.empty() ? fs::path() : u.staged.parent_path());
  }
  if (adopted) {
    applog::Log(fmt::format("update: {} still staged at {}", found.version, base::PathText(found.program)));
    showUpdateInTray();
    Redraw();
  }
}

void Updates::restartToUpdate(bool manual) {
  std::string version;
  {
    std::lock_guard lock(app_.mu);
    auto& u = app_.update;
    if (u.staged.empty() || u.checking || u.downloading || u.installing) return;
    u.installing = true;
    u.err.clear();
    version = u.stagedVersion();
  }
  Redraw();

  // An even newer release is downloaded instead of installing an outdated one.
  auto newer = ops_.check(cancel_.WithTimeout(kNewerCheckLimit), version);
  bool fetchNewer = false;
  fs::path staged;
  fs::path target;
  bool admin = false;
  std::optional<update::Release> release;
  {
    std::lock_guard lock(app_.mu);
    auto& u = app_.update;
    if (newer && newer->newer && selfUpdate(newer->release) && (manual || !app_.cfg.NoAutoDownload)) {
      u.installing = false;
      u.release = newer->release;
      fetchNewer = true;
    } else {
      staged = u.staged;
      target = u.target;
      admin = u.admin;
      release = u.stagedRelease;
    }
  }
  if (fetchNewer) {
    app_.setStatus(T("update.newer", newer->release.version));
    fetchUpdate(manual);
    return;
  }

  auto installed = admin ? ops_.installAsAdmin(staged, target) : ops_.install(staged, target);
  if (!installed) {
    applog::Log(fmt::format("update: install {}: {}", version, installed.error().Text()));
    {
      std::lock_guard lock(app_.mu);
      auto& u = app_.update;
      u.installing = false;
      if (installed.error().Is(update::Sentinel::SignatureCheckFailed)) {
        u.staged.clear();
        u.stagedRelease.reset();
        u.refused = version;
        u.err = T("update.signature");
      } else {
        u.err = T("update.installFailed", installed.error().Text());
      }
    }
    showUpdateInTray();
    Redraw();
    return;
  }
  {
    std::lock_guard lock(app_.mu);
    auto& u = app_.update;
    u.staged.clear();
    u.stagedRelease.reset();
    u.installing = false;
    u.release.reset();
    u.installed = version;
  }
  if (release) SaveNews(*release);
  applog::Log(fmt::format("update: installed {}, restarting", version));
  showUpdateInTray();
  ops_.relaunch(target);
}

void Updates::relaunchInto(const fs::path& target) {
  const auto settings = windows_.settingsFacts();
  Relaunch relaunch{target, {}};
  // A program whose settings window is not shown starts again in the tray.
  if (!settings.exists || !settings.visible) relaunch.args.emplace_back("--background");
  {
    std::lock_guard lock(app_.mu);
    app_.update.relaunch = std::move(relaunch);
  }
  if (!windows_.quitForRelaunch()) {
    {
      std::lock_guard lock(app_.mu);
      app_.update.relaunch.reset();
    }
    applog::Log("update: the quit was refused; no relaunch");
  }
}

void Updates::installOnQuit() {
  fs::path staged;
  fs::path target;
  std::string version;
  std::optional<update::Release> release;
  {
    std::lock_guard lock(app_.mu);
    const auto& u = app_.update;
    // An install already running decides for itself.
    if (u.staged.empty() || u.admin || u.installing) return;
    staged = u.staged;
    target = u.target;
    version = u.stagedVersion();
    release = u.stagedRelease;
  }
  if (auto installed = ops_.install(staged, target); !installed) {
    applog::Log(fmt::format("update: install {} on quit: {}", version, installed.error().Text()));
    return;
  }
  {
    std::lock_guard lock(app_.mu);
    app_.update.staged.clear();
    app_.update.stagedRelease.reset();
    app_.update.installed = version;
  }
  if (release) SaveNews(*release);
  applog::Log(fmt::format("update: installed {} on quit", version));
}

void Updates::autoRestart() {
  {
    std::lock_guard lock(app_.mu);
    const auto& u = app_.update;
    const bool preview = !app_.previewSource.empty() || app_.previewVisible;
    if (!app_.cfg.AutoRestart || u.staged.empty() || u.installing || u.admin || preview) return;
  }
  // The user must have been away for a while, as far as anyone knows.
  if (!ops_.activity) return;
  const auto last = ops_.activity->Current();
  if (last.Version == 0 || app_.clock.Now() - last.At < kIdleBeforeRestart) return;
  // Nothing the user is doing in the settings window is lost.
  const auto settings = windows_.settingsFacts();
  if (!settings.exists || settings.visible || settings.quickBusy || !settings.quickEmpty) return;
  applog::Log("update: restarting while idle");
  restartToUpdate(false);
}

void Updates::downloadInstaller() {
  std::optional<update::Asset> asset;
  {
    std::lock_guard lock(app_.mu);
    auto& u = app_.update;
    if (!u.release || u.downloading) return;
    asset = u.release->Asset(ops_.system, ops_.arch);
    if (!asset) return;
    u.downloading = true;
    u.err.clear();
    u.done = 0;
    u.total = 0;
  }
  Redraw();
  update::Client client = ops_.client;
  client.version = ops_.version;
  auto file = client.Download(cancel_, ProgressRecorder(), *asset, ops_.downloadDirs);
  {
    std::lock_guard lock(app_.mu);
    app_.update.downloading = false;
    if (!file) app_.update.err = updateError(file.error());
  }
  if (!file) {
    applog::Log(fmt::format("update: installer download: {}", file.error().Text()));
    Redraw();
    return;
  }
  windows_.showInFolder(*file);
  app_.setStatus(T("update.opened.windows"));
}

// ---- Checks ----

void Updates::startUpdateChecks() {
  if (ops_.version == "dev" || !SelfUpdatingSystem(ops_.system) || loopThread_.joinable()) return;
  loopThread_ = std::jthread([this] {
#if defined(__linux__)
    pthread_setname_np(pthread_self(), "updates");
#endif
    bool first = true;
    std::optional<std::chrono::system_clock::time_point> last;
    for (;;) {
      const auto outcome =
          loop_->wait(app_.clock, first ? base::Duration(kFirstCheckAfter) : base::Duration(kRoundEvery), loop_);
      if (outcome == Loop::Outcome::Stopped) return;
      first = false;
      // A wake request waiting in the record's queue is taken with this round, and makes the
      // loop forget when the last check ran.
      const bool woken = app_.updateWake.TryTake().has_value() || outcome == Loop::Outcome::Woken;
      if (woken) last.reset();
      bool off = false;
      {
        std::lock_guard lock(app_.mu);
        off = app_.cfg.NoUpdateCheck;
      }
      const auto now = ops_.wallClock();
      if (!off && (!last || now - *last >= kCheckEvery)) {
        checkUpdate(false);
        last = now;
      }
      autoRestart();
    }
  });
}

void Updates::wakeUpdateChecks() {
  (void)app_.updateWake.TryPut(1);
  loop_->set(&Loop::woken);
}

void Updates::checkUpdate(bool manual) {
  std::string before;
  {
    std::lock_guard lock(app_.mu);
    auto& u = app_.update;
    if (u.checking || u.downloading || u.installing) return;
    before = versionOf(u.release);
    u.checking = true;
    u.err.clear();
  }
  Redraw();

  auto checked = ops_.check(cancel_.WithTimeout(kCheckLimit), ops_.version);
  bool fetch = false;
  bool announce = false;
  {
    std::lock_guard lock(app_.mu);
    auto& u = app_.update;
    u.checking = false;
    if (!checked) {
      // An automatic check fails silently.
      if (manual) u.err = T("update.checkFailed", checked.error().Text());
    } else if (checked->newer && checked->release.version == u.installed) {
      // Installed in this run, awaiting the restart: nothing to offer.
    } else if (checked->newer) {
      u.release = checked->release;
      u.upToDate = false;
      fetch = selfUpdate(u.release) && !app_.cfg.NoAutoDownload && u.release->version != u.stagedVersion();
      announce = !manual && u.release->version != before;
    } else {
      u.release.reset();
      u.upToDate = true;
    }
  }
  showUpdateInTray();
  if (announce) {
    app_.setStatus(T("update.available", checked->release.version));
  } else {
    Redraw();
  }
  if (fetch) fetchUpdate(manual);
}

void Updates::fetchUpdate(bool manual) {
  fs::path target;
  std::string version;
  update::Release release;
  std::optional<update::Asset> asset;
  {
    std::lock_guard lock(app_.mu);
    auto& u = app_.update;
    if (!u.release || u.downloading || u.installing || !selfUpdate(u.release)) return;
    if (u.release->version == u.stagedVersion() || u.release->version == u.installed) return;
    asset = u.release->UpdateAsset(ops_.system, ops_.arch);
    if (!asset) return;
    release = *u.release;
    version = release.version;
    target = u.target;
    u.downloading = true;
    u.err.clear();
    u.done = 0;
    u.total = 0;
  }
  Redraw();

  auto staged = ops_.fetch(cancel_, target, version, ProgressRecorder(), *asset);
  if (!staged) {
    const auto& e = staged.error();
    applog::Log(fmt::format("update: {}: {}", version, e.Text()));
    {
      std::lock_guard lock(app_.mu);
      auto& u = app_.update;
      u.downloading = false;
      if (e.RefusesVersion()) u.refused = version;
      // An interrupted background download stays silent and resumes at the next attempt.
      if (manual || !e.Net()) u.err = updateError(e);
    }
    showUpdateInTray();
    Redraw();
    return;
  }

  // The release record beside the staged program lets the next run adopt it.
  (void)base::WriteFile(staged->parent_path() / kStagedReleaseFile, update::EncodeRelease(release));
  const bool admin = ops_.needsAdmin(target);
  fs::path previous;
  {
    std::lock_guard lock(app_.mu);
    auto& u = app_.update;
    u.downloading = false;
    if (!u.staged.empty() && u.staged != *staged) previous = u.staged;
    u.staged = *staged;
    u.stagedRelease = release;
    u.admin = admin;
  }
  if (!previous.empty()) update::Discard(previous);
  applog::Log(fmt::format("update: {} staged at {}", version, staged->string()));
  showUpdateInTray();
  Redraw();
}

// ---- News and the tray ----

fs::path Updates::NewsPath() const {
  std::lock_guard lock(app_.mu);
  if (app_.path.empty()) return {};
  return app_.path.parent_path() / kNewsFile;
}

void Updates::SaveNews(const update::Release& release) {
  const fs::path path = NewsPath();
  if (path.empty()) return;
  // Written whole beside the record and then put in its place: a reader never sees half of it.
  auto temp = base::WriteTempFile(path.parent_path(), "." + std::string(kNewsFile) + ".", ".tmp",
                                  update::EncodeRelease(release));
  if (!temp) {
    applog::Log(fmt::format("update: {}", temp.error().message));
    return;
  }
  if (auto moved = base::RenameFile(*temp, path); !moved) {
    applog::Log(fmt::format("update: {}", moved.error().message));
    (void)base::RemoveFile(*temp);
  }
}

std::optional<update::Release> Updates::LoadNews() {
  const fs::path path = NewsPath();
  if (path.empty()) return std::nullopt;
  auto text = base::ReadFile(path);
  if (!text && text.error().NotFound()) return std::nullopt;
  if (text) {
    // Only a version that really took effect is news.
    if (auto release = update::DecodeRelease(*text); release && release->version == ops_.version) return *release;
  }
  (void)base::RemoveFile(path);
  return std::nullopt;
}

void Updates::dismissNews() {
  {
    std::lock_guard lock(app_.mu);
    app_.update.news.reset();
  }
  if (const auto path = NewsPath(); !path.empty()) (void)base::RemoveFile(path);
  Redraw();
}

void Updates::showUpdateInTray() {
  std::string label;
  {
    std::lock_guard lock(app_.mu);
    const auto& u = app_.update;
    if (!u.staged.empty()) {
      label = T("update.trayRestart", u.stagedVersion());
    } else if (u.release) {
      label = T("update.available", u.release->version);
    }
  }
  windows_.showUpdateInTray(std::move(label));
}

std::expected<bool, std::string> StartPendingRelaunch(App& app) {
  std::optional<Relaunch> relaunch;
  {
    std::lock_guard lock(app.mu);
    relaunch = std::move(app.update.relaunch);
    app.update.relaunch.reset();
  }
  if (!relaunch) return false;
  if (auto started = StartProgram(relaunch->program, relaunch->args); !started) {
    applog::Log(fmt::format("update: relaunch: {}", started.error()));
    return std::unexpected(started.error());
  }
  return true;
}

}  // namespace quillmere::app
