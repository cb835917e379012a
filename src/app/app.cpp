#include "app/app.hpp"

#include "account/account.hpp"
#include "app/browser.hpp"
#include "app/diagnostics.hpp"
#include "app/identity.hpp"
#include "applog/applog.hpp"
#include "base/file.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "fmt/format.h"
#include "localize/localize.hpp"

namespace quillmere::app {

using localize::T;

App::App(base::Clock& c, config::CredentialStore& store) : clock(c), credentials(store) {}

App::~App() {
  awaitCredentials();    // the credential store's worker writes into the record
  bridgeRunner.reset();  // the bridge's callbacks use the record: stop serving first
  {
    std::lock_guard lock(mu);
    if (saveTimer) saveTimer->Stop();
  }
  std::lock_guard wait(saving_);
}

std::string App::logged(std::string text) const {
  applog::Log(text);
  return text;
}

std::map<std::string, nlohmann::ordered_json> App::diagnostics() const {
  Diagnostics d = DiagnosticsParts(activity::Current(), capture::CapturePermission());
  std::lock_guard lock(mu);
  d["automatic"] = cfg.Automatic;
  AddLoopDiagnostics(d, nativeDiagnostic);
  d["input_monitor_error"] = activityError;
  d["preview_error"] = !previewSource.empty() && previewError;
  d["preview_visible"] = previewVisible;
  d["status"] = status;
  d["workers"] = base::ThreadCount();
  return d;
}

void App::setStatus(std::string text) {
  applog::Log(text);
  std::lock_guard lock(mu);
  status = std::move(text);
  if (redrawSettings) redrawSettings();
}

void App::scheduleSave() {
  std::lock_guard lock(mu);
  if (saveTimer) saveTimer->Stop();
  saveTimer = clock.AfterFunc(kSaveDelay, [this] { saveNow(); });
}

void App::flushSave() {
  bool pending = false;
  {
    std::lock_guard lock(mu);
    if (saveTimer) pending = saveTimer->Stop();
    saveTimer.reset();
  }
  if (pending) saveNow();
}

void App::saveNow() {
  std::lock_guard saving(saving_);
  config::Config copy;
  std::filesystem::path file;
  bool unread = false;
  {
    std::lock_guard lock(mu);
    copy = cfg;
    file = path;
    unread = unreadFile;
  }
  if (auto invalid = config::Validate(copy)) {
    setStatus(T("status.save", *invalid));
    return;
  }
  // A file that could not be read is kept beside the new one, never overwritten.
  std::optional<std::filesystem::path> kept;
  if (unread) {
    auto moved = config::MoveAside(file);
    if (!moved) {
      setStatus(T("status.save", moved.error()));
      return;
    }
    kept = *moved;
    {
      std::lock_guard lock(mu);
      unreadFile = false;
    }
    if (kept) {
      applog::Log(fmt::format("config: the settings file that could not be read is now {}",
                              kept->string()));
    }
  }
  if (auto saved = config::Save(file, copy); !saved) {
    setStatus(T("status.save", saved.error()));
  } else if (kept) {
    setStatus(T("status.settingsKept", kept->string()));
  }
}

void App::logStartup(const std::filesystem::path& settingsPath) {
  awaitCredentials();
  config::Config c;
  bool signedIn = false;
  {
    std::lock_guard lock(mu);
    c = cfg;
    signedIn = !accountSession.token.empty();
  }
  applog::Log(fmt::format("start: Quillmere {} ({}) {}/{} on {}, pid {}", kVersion, kBuild, kOS,
                          kArch, kOS, base::ProcessID()));
  applog::Log(fmt::format("start: executable {}", base::PathText(base::ExecutablePath())));
  applog::Log(fmt::format(
      "start: settings {}, provider {}, automatic {}, {} -> {}, pause {}ms, signed in {}, "
      "locale {}",
      base::PathText(settingsPath), c.Provider, c.Automatic, c.Source, c.Target, c.DelayMS, signedIn,
      base::Quote(c.Locale)));
}

std::expected<StartSettings, localize::Error> LoadStartSettings() {
  StartSettings s;
  if (auto named = config::Env("CONFIG"); !named.empty()) {
    s.path = named;
    s.separateConfig = true;
  } else {
    auto found = config::Path();
    if (!found) return std::unexpected(found.error());
    s.path = *found;
  }
  if (auto loaded = config::Load(s.path)) {
    s.cfg = *loaded;
  } else {
    s.loadError = loaded.error();
  }
  if (!s.cfg.Locale.empty()) {
    s.cfg.Locale = localize::Canonical(s.cfg.Locale);
    if (!s.cfg.Locale.empty()) localize::SetLocale(s.cfg.Locale);
  }
  if (auto endpoint = config::Env("ENDPOINT"); !endpoint.empty()) {
    s.cfg.Endpoint = endpoint;
    s.cfg.Provider = "openai";
  }
  if (auto model = config::Env("MODEL"); !model.empty()) {
    s.cfg.Model = model;
    s.cfg.Provider = "openai";
  }
  return s;
}

namespace {

std::unique_ptr<App> newApp(const StartSettings& settings, base::Clock& clock,
                            config::CredentialStore& credentials) {
  auto a = std::make_unique<App>(clock, credentials);
  a->envKey = config::Env("API_KEY");
  a->cfg = settings.cfg;
  a->path = settings.path;
  a->unreadFile = settings.loadError.has_value();
  return a;
}

// The API key in force and the stored account session, from the credential store.
void readCredentials(App& a) {
  // An API key left in an old settings file moves into the credential store.
  std::optional<std::string> carried;
  if (!a.cfg.APIKey.empty()) {
    if (auto stored = config::StoreKey(a.credentials, a.cfg.APIKey)) {
      a.cfg.APIKey.clear();
      a.scheduleSave();
    } else {
      carried = a.cfg.APIKey;
      a.setStatus(T("status.save", stored.error()));
    }
  }
  std::string key;
  if (carried) {
    key = *carried;
  } else if (auto loaded = config::LoadKey(a.credentials)) {
    key = *loaded;
  } else {
    applog::Log(fmt::format("config: could not read the API key: {}", loaded.error().Text()));
  }
  a.apiKey = a.envKey.empty() ? key : a.envKey;

  // The stored account session; without one (or when it cannot be read) the user is signed out.
  if (auto session = account::Load(a.credentials)) {
    a.accountSession = *session;
    a.accountEmail = session->record.email;
  }
}

}  // namespace

std::unique_ptr<App> CreateApp(const StartSettings& settings, base::Clock& clock,
                               config::CredentialStore& credentials) {
  auto a = newApp(settings, clock, credentials);
  readCredentials(*a);
  return a;
}

std::unique_ptr<App> StartApp(const StartSettings& settings, base::Clock& clock,
                              config::CredentialStore& credentials) {
  auto a = newApp(settings, clock, credentials);
  a->credentialsRead_ = std::async(std::launch::async, [app = a.get()] { readCredentials(*app); });
  return a;
}

void App::awaitCredentials() {
  if (credentialsRead_.valid()) credentialsRead_.wait();
}

void App::openTrace() {
  auto recorder = trigger::OpenRecorder(config::Env("TRACE"));
  if (!recorder) {
    applog::Log(fmt::format("trace: {}", recorder.error().message));
    return;
  }
  trace = std::move(*recorder);
}

}  // namespace quillmere::app
