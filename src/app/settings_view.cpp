#include "app/settings_view.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "account/account.hpp"
#include "app/diagnostics.hpp"
#include "app/identity.hpp"
#include "app/native_host.hpp"
#include "app/preview.hpp"
#include "app/translation.hpp"
#include "applog/applog.hpp"
#include "applog/logfile.hpp"
#include "base/file.hpp"
#include "base/localtime.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "fmt/format.h"
#include "localize/localize.hpp"
#include "translate/cache.hpp"
#include "translate/languages.hpp"

#ifndef QUILLMERE_MYMEMORY_TERMS_URL
#define QUILLMERE_MYMEMORY_TERMS_URL "https://mymemory.translated.net/terms-and-conditions-for-use"
#endif
#ifndef QUILLMERE_COMMUNITY_URL
#define QUILLMERE_COMMUNITY_URL "https://discord.gg/quillmere"
#endif

namespace quillmere::app {

using localize::T;

std::string_view MyMemoryTermsAddress() { return QUILLMERE_MYMEMORY_TERMS_URL; }
std::string_view CommunityAddress() { return QUILLMERE_COMMUNITY_URL; }

namespace {

bool sameClient(const translate::Client& a, const translate::Client& b) {
  return a.Endpoint == b.Endpoint && a.APIKey == b.APIKey && a.Model == b.Model &&
         a.Target == b.Target && a.Provider == b.Provider && a.Source == b.Source &&
         a.Session == b.Session && a.Style == b.Style && a.CustomStyle == b.CustomStyle &&
         a.EnglishVariant == b.EnglishVariant && a.JapaneseRegister == b.JapaneseRegister &&
         a.KoreanRegister == b.KoreanRegister && a.Glossary == b.Glossary;
}

// The settings compared without their schema number.
bool sameSettings(config::Config a, const config::Config& b) {
  a.Schema = b.Schema;
  return a == b;
}

// Cancels the running quick translation and forgets its result. The caller holds app.mu.
void dropLocal(SettingsState& state) {
  if (state.localCancel) {
    state.localCancel();
    state.localCancel = nullptr;
  }
  ++state.localVersion;
  state.localResult.clear();
  state.localError.clear();
  state.localBusy = false;
}

// Stores the pending API key, and any typed while it was being stored, unless another worker is
// already doing so. A failure shows on the status line.
void storeKeys(App& app, SettingsState& state) {
  {
    std::lock_guard lock(app.mu);
    if (state.keyStoring) return;
    state.keyStoring = true;
  }
  for (;;) {
    std::string key;
    {
      std::lock_guard lock(app.mu);
      if (!state.keyPending) {
        state.keyStoring = false;
        return;
      }
      key = std::move(*state.keyPending);
      state.keyPending.reset();
    }
    if (auto stored = config::StoreKey(app.credentials, key); !stored) {
      app.setStatus(T("status.save", stored.error()));
    }
  }
}

// Cancels a running check of the on-device engine's resources. The caller holds app.mu.
void cancelLocalCheck(SettingsState& state) {
  if (state.localLanguageCancel) {
    state.localLanguageCancel();
    state.localLanguageCancel = nullptr;
  }
  ++state.localLanguageVersion;
  state.localLanguageBusy = false;
  state.localLanguagePreparing = false;
}

// The translation client changed outside a frame (a new session): work started under the old
// one becomes stale. The caller holds app.mu.
void clientChanged(App& app) {
  CancelPreviewRewrite(app);
  app.raiseGeneration();
}

std::string accountBase(const SettingsState& state) {
  return state.accountBase.empty() ? std::string(account::DefaultBase()) : state.accountBase;
}

void showAutoNotice(App& app, bool on) {
  bool shown = false;
  {
    std::lock_guard lock(app.mu);
    shown = !app.previewSource.empty();
  }
  if (shown) {
    ShowPreviewNotice(app, T(on ? "preview.auto.on.tip" : "preview.auto.off.tip"),
                      kAutomaticNoticeFor);
  }
}

// The local time in RFC 3339 form without fractional seconds: "2026-12-15T10:20:31+01:00".
std::string localRFC3339(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const std::tm t = base::LocalTime(at);
  // The offset is the local reading taken as if it were universal time, less the moment.
  const auto local = sys_days(year(t.tm_year + 1900) / (t.tm_mon + 1) / t.tm_mday) +
                     hours(t.tm_hour) + minutes(t.tm_min) + seconds(t.tm_sec);
  const long offset = static_cast<long>(
      duration_cast<minutes>(local - floor<seconds>(at)).count());
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", t.tm_year + 1900,
                     t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, offset < 0 ? '-' : '+',
                     std::labs(offset) / 60, std::labs(offset) % 60);
}

const base::CancelToken& noCancel() {
  static const base::CancelToken token;
  return token;
}

}  // namespace

FrameCopy BeginFrame(const App& app, const SettingsState& state) {
  return FrameCopy{app.cfg, CurrentClient(app), app.apiKey, state.input};
}

void EndFrame(App& app, SettingsState& state, const FrameCopy& before, const FrameHooks& hooks,
              std::vector<Action>& actions) {
  if (app.cfg.Automatic != before.cfg.Automatic) {
    actions.push_back([&app, on = app.cfg.Automatic, sync = hooks.syncAutoState] {
      showAutoNotice(app, on);
      if (sync) sync(on);
    });
  }
  if (app.apiKey != before.apiKey && !(!app.envKey.empty() && app.apiKey == app.envKey)) {
    state.keyPending = app.apiKey;
    actions.push_back([&app, &state] { storeKeys(app, state); });
  }
  const bool settingsChanged = !sameSettings(app.cfg, before.cfg);
  if (settingsChanged || !sameClient(CurrentClient(app), before.client)) {
    CancelPreviewRewrite(app);
    app.raiseGeneration();
    dropLocal(state);
    if (settingsChanged) {
      actions.push_back([&app] { app.scheduleSave(); });
      app.localSetupShown.clear();
    }
    const bool local = app.cfg.Provider == "local";
    const bool wasLocal = before.cfg.Provider == "local";
    const bool pairChanged =
        app.cfg.Source != before.cfg.Source || app.cfg.Target != before.cfg.Target;
    if (local && (!wasLocal || (pairChanged && app.cfg.Source != "auto"))) {
      state.localLanguageStatus.clear();
      state.localLanguageError.clear();
      actions.push_back([&app, &state] { RefreshLocalLanguages(app, state, false); });
    } else if (!local && wasLocal) {
      cancelLocalCheck(state);
    }
  }
  if (state.input != before.input) dropLocal(state);
}

std::vector<Action> RunFrame(App& app, SettingsState& state, const FrameHooks& hooks,
                             const std::function<void(std::vector<Action>&)>& change) {
  std::vector<Action> actions;
  std::lock_guard lock(app.mu);
  const FrameCopy before = BeginFrame(app, state);
  change(actions);
  // The password field never keeps what the service would not accept.
  state.accountPassword = KeepPasswordCharacters(state.accountPassword);
  EndFrame(app, state, before, hooks, actions);
  return actions;
}

ActionWorkers::~ActionWorkers() { Wait(); }

void ActionWorkers::Start(std::vector<Action> actions) {
  std::lock_guard lock(mu_);
  workers_.remove_if([](const Worker& w) { return w.done.load(); });
  for (auto& action : actions) {
    auto& worker = workers_.emplace_back();
    worker.thread = std::jthread([&worker, action = std::move(action)] {
      action();
      worker.done = true;
    });
  }
}

void ActionWorkers::Wait() {
  std::list<Worker> finishing;
  {
    std::lock_guard lock(mu_);
    finishing.splice(finishing.end(), workers_);
  }
  finishing.clear();  // joins each
}

void RedrawSettings(App& app) {
  std::lock_guard lock(app.mu);
  if (app.redrawSettings) app.redrawSettings();
}

translate::Client CurrentClient(const App& app) {
  return NewClient(app.cfg, ClientState{.apiKey = app.apiKey,
                                        .session = app.accountSession.token,
                                        .officialEndpoint = {}});
}

std::string AutoSummary(const config::Config& cfg) {
  if (cfg.Automatic) {
    return T("settings.summary.on", translate::ShortCode(cfg.Source),
             translate::ShortCode(cfg.Target), SecondsText(cfg.DelayMS));
  }
  return T("settings.summary.off", kTranslateShortcut);
}

std::int64_t PauseFromSeconds(double seconds) {
  if (!std::isfinite(seconds)) seconds = 0;
  const auto ms = static_cast<std::int64_t>(std::llround(seconds * 10)) * 100;
  return std::clamp(ms, kPauseMin, kPauseMax);
}

std::string SecondsText(std::int64_t ms) {
  return fmt::format("{:.1f}", static_cast<double>(ms) / 1000.0);
}

int ChoiceIndex(const std::vector<Choice>& choices, std::string_view value) {
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (choices[i].value == value) return static_cast<int>(i);
  }
  return 0;
}

std::vector<Choice> ServiceChoices(std::string_view provider) {
  std::vector<Choice> choices{{"mymemory", T("settings.service.mymemory")},
                              {"openai", T("settings.service.openai")},
                              {"official", T("account.official")}};
  if (provider == "local") choices.push_back({"local", T("settings.service.localUnavailable")});
  return choices;
}

std::vector<Choice> StyleChoices() {
  return {{"", T("settings.style.natural")},
          {"business", T("settings.style.business")},
          {"casual", T("settings.style.casual")},
          {"faithful", T("settings.style.faithful")},
          {"custom", T("settings.style.custom")}};
}

std::vector<Choice> PreferenceChoices(std::string_view kind) {
  if (kind == "en") {
    return {{"", T("settings.preference.default")},
            {"us", T("settings.variant.us")},
            {"gb", T("settings.variant.gb")}};
  }
  return {{"", T("settings.preference.default")},
          {"polite", T("settings.register.polite")},
          {"plain", T("settings.register.plain")}};
}

std::string PreferenceKind(std::string_view target) {
  auto language = translate::Lookup(target);
  const std::string code = base::ToLower(language ? language->Code : target);
  for (std::string_view kind : {"en", "ja", "ko"}) {
    if (code == kind || code.starts_with(std::string(kind) + "-")) return std::string(kind);
  }
  return "";
}

std::vector<std::string> TranslationRows(const config::Config& cfg) {
  std::vector<std::string> rows{"languages", "pause", "service"};
  const std::string& p = cfg.Provider;
  if (p == "official" || p.empty()) {
    rows.push_back("style");
    if (cfg.Style == "custom") rows.push_back("customStyle");
    const auto kind = PreferenceKind(cfg.Target);
    if (kind == "en") rows.push_back("englishVariant");
    if (kind == "ja") rows.push_back("japaneseRegister");
    if (kind == "ko") rows.push_back("koreanRegister");
  } else {
    rows.push_back("styleUnavailable");
  }
  if (p == "openai") {
    rows.insert(rows.end(), {"endpoint", "model", "apiKey"});
  } else if (p == "official") {
    rows.push_back("account");
  } else if (p == "local") {
    rows.push_back("localResources");
  }
  if (p == "openai" || p == "official" || p.empty()) {
    rows.insert(rows.end(), {"context", "glossary"});
  }
  return rows;
}

std::vector<std::string> LanguageLabels(std::string_view provider, std::string_view current,
                                        bool source) {
  std::vector<std::string> labels;
  bool listed = false;
  for (const auto& language : translate::LanguageTable()) {
    if (provider == "local" && !translate::OfferedLocally(language.Code)) continue;
    labels.push_back(translate::DisplayLabel(language.Code));
    auto found = translate::Lookup(current);
    if (found && found->Code == language.Code) listed = true;
  }
  const bool automatic = source && current == "auto";
  if (!listed && !automatic) labels.insert(labels.begin(), LanguageLabel(current, source));
  if (source) labels.insert(labels.begin(), T("settings.autoSource"));
  return labels;
}

std::string LanguageLabel(std::string_view code, bool source) {
  if (source && code == "auto") return T("settings.autoSource");
  return translate::DisplayLabel(code);
}

std::string LanguageCode(std::string_view label, std::string_view provider) {
  if (label == T("settings.autoSource")) return "auto";
  for (const auto& language : translate::LanguageTable()) {
    if (provider == "local" && !translate::OfferedLocally(language.Code)) continue;
    if (translate::DisplayLabel(language.Code) == label) return std::string(language.Code);
  }
  if (auto language = translate::Lookup(label)) return std::string(language->Code);
  return std::string(label);
}

bool StackPickers(int widerLabelWidth, int availableWidth) {
  return 2 * (52 + widerLabelWidth) > availableWidth - 40;
}

std::vector<Choice> InterfaceLanguages(std::string_view systemLocale) {
  std::string system;
  for (const auto& language : localize::Languages()) {
    if (language.code == systemLocale) system = std::string(language.name);
  }
  if (system.empty()) system = std::string(systemLocale);
  std::vector<Choice> choices{{"", T("settings.more.language.system") + " (" + system + ")"}};
  for (const auto& language : localize::Languages()) {
    choices.push_back({std::string(language.code), std::string(language.name)});
  }
  return choices;
}

std::string BuildText() {
  if (kVersion == "dev") return std::string(kBuild);
  return fmt::format("v{} ({})", kVersion, kBuild);
}

UpdateCardView ReadUpdateCard(const UpdateState& u, bool selfUpdate, std::string_view locale) {
  UpdateCardView v;
  v.selfUpdateRows = u.stuck.empty();
  const bool staged = !u.staged.empty() && u.stagedRelease.has_value();
  v.buildHelp = BuildText();
  if (u.upToDate && !u.release && !staged) v.buildHelp += " · " + T("update.latest");
  v.checking = u.checking;
  v.checkEnabled = !u.checking && !u.downloading && !u.installing;
  if (u.news) {
    v.news = true;
    v.newsTitle = T("update.updated", u.news->version);
    v.newsNotes = u.news->NotesFor(locale);
  }
  v.error = u.err;
  if (staged) {
    v.staged = true;
    v.stagedTitle = T("update.ready", u.stagedRelease->version);
    v.stagedNotes = u.stagedRelease->NotesFor(locale);
    v.stagedHint = T(u.admin ? "update.readyAdminHint" : "update.readyHint");
    v.installing = u.installing;
    v.restartEnabled = !u.installing && !u.checking && !u.downloading;
  } else if (u.release) {
    v.offered = true;
    if (!selfUpdate && u.stuck == "not-writable") v.stuckHint = T("update.stuck.notWritable");
    v.offeredTitle = T("update.available", u.release->version);
    v.offeredNotes = u.release->NotesFor(locale);
    v.downloading = u.downloading;
    const std::int64_t percent = u.total > 0 ? u.done * 100 / u.total : 0;
    v.progress = T("update.downloading", percent);
    v.downloadEnabled = !u.downloading && !u.checking;
    v.fetches = selfUpdate;
    v.downloadLabel = T(selfUpdate ? "update.download" : "update.install");
  }
  v.shown = v.news || !v.error.empty() || v.staged || v.offered;
  return v;
}

bool AccountMessageIsError(std::string_view message) {
  if (message.empty()) return false;
  for (std::string_view key : {"account.failed", "account.passwordShort", "account.emailRequired",
                               "account.emailFailed", "account.signOutFailed",
                               "account.notVerifiedYet"}) {
    if (message == T(key)) return true;
  }
  return false;
}

std::string KeepPasswordCharacters(std::string_view text) {
  std::string kept;
  for (char c : text) {
    if (c >= 33 && c <= 126) kept.push_back(c);
  }
  return kept;
}

std::optional<Action> StartAccount(App& app, SettingsState& state, bool registering) {
  const std::string email(base::TrimSpace(app.accountEmail));
  const std::string password = state.accountPassword;
  if (registering && base::CodePoints(password) < 8) {
    state.accountMessage = T("account.passwordShort");
    return std::nullopt;
  }
  state.accountBusy = true;
  state.accountMessage.clear();
  return [&app, &state, email, password, registering, base = accountBase(state),
          http = state.accountHTTP] {
    const auto& cancel = noCancel();
    std::expected<account::Session, account::Error> session =
        std::unexpected(account::Error{"not started", std::nullopt});
    bool failed = false;
    if (registering) failed = !account::Register(cancel, base, email, password, http.get());
    if (!failed) {
      session = account::Login(cancel, base, email, password, http.get());
      failed = !session;
    }
    if (!failed) failed = !account::Save(app.credentials, *session);
    bool verificationSent = false;
    if (!failed && registering) {
      verificationSent = account::RequestVerification(cancel, base, email, http.get()).has_value();
    }
    {
      std::lock_guard lock(app.mu);
      state.accountBusy = false;
      if (failed) {
        state.accountMessage = T("account.failed");
      } else {
        app.accountSession = *session;
        state.accountPassword.clear();
        if (verificationSent) state.accountMessage = T("account.verifySent");
        clientChanged(app);
        dropLocal(state);
      }
      if (app.redrawSettings) app.redrawSettings();
    }
  };
}

std::optional<Action> SendAccountEmail(App& app, SettingsState& state, bool reset) {
  std::string email;
  if (reset) {
    email = std::string(base::TrimSpace(app.accountEmail));
    if (email.empty()) {
      state.accountMessage = T("account.emailRequired");
      return std::nullopt;
    }
  } else {
    email = app.accountSession.record.email;
  }
  state.accountBusy = true;
  state.accountMessage.clear();
  return [&app, &state, email, reset, base = accountBase(state), http = state.accountHTTP] {
    const bool sent = reset ? account::RequestPasswordReset(noCancel(), base, email, http.get()).has_value()
                            : account::RequestVerification(noCancel(), base, email, http.get()).has_value();
    std::lock_guard lock(app.mu);
    state.accountBusy = false;
    state.accountMessage = !sent  ? T("account.emailFailed")
                           : reset ? T("account.resetSent")
                                   : T("account.verifySent");
    if (app.redrawSettings) app.redrawSettings();
  };
}

Action CheckVerified(App& app, SettingsState& state) {
  state.accountMessage.clear();
  state.accountBusy = true;
  return [&app, &state] {
    RefreshAccount(app, state);
    std::lock_guard lock(app.mu);
    state.accountBusy = false;
    if (!app.accountSession.token.empty() && !app.accountSession.record.verified) {
      state.accountMessage = T("account.notVerifiedYet");
    }
    if (app.redrawSettings) app.redrawSettings();
  };
}

Action SignOut(App& app, SettingsState& state) {
  account::Session kept = app.accountSession;
  app.accountSession = {};
  state.accountPassword.clear();
  state.accountMessage.clear();
  translate::ClearCache();
  state.accountBusy = true;
  return [&app, &state, kept] {
    auto cleared = account::Clear(app.credentials);
    std::lock_guard lock(app.mu);
    state.accountBusy = false;
    if (!cleared) {
      applog::Log(fmt::format("account: could not remove the saved session: {}",
                              cleared.error().message));
      if (app.accountSession.token.empty()) {
        app.accountSession = kept;
        clientChanged(app);
      }
      state.accountMessage = T("account.signOutFailed");
    }
    if (app.redrawSettings) app.redrawSettings();
  };
}

void RefreshAccount(App& app, SettingsState& state) {
  std::string token;
  std::string base;
  std::shared_ptr<const base::HttpClient> http;
  {
    std::lock_guard lock(app.mu);
    token = app.accountSession.token;
    base = accountBase(state);
    http = state.accountHTTP;
  }
  if (token.empty()) return;
  auto fresh = account::Refresh(noCancel(), base, token, http.get());
  if (!fresh) return;
  std::lock_guard lock(app.mu);
  if (app.accountSession.token != token) return;
  if (account::Save(app.credentials, *fresh)) {
    app.accountSession = *fresh;
    clientChanged(app);
  }
  if (app.redrawSettings) app.redrawSettings();
}

std::string LocalErrorText(const translate::Error& error) {
  if (error.Canceled() || (error.cause && error.cause->kind == base::HttpErrorKind::Timeout)) {
    return T("error.local.timeout");
  }
  return error.Text();
}

void RefreshLocalLanguages(App& app, SettingsState& state, bool prepare) {
  base::CancelToken token;
  std::uint64_t version = 0;
  std::string provider;
  std::string source;
  std::string target;
  {
    std::lock_guard lock(app.mu);
    cancelLocalCheck(state);
    state.localLanguageCancel = [token] { token.Cancel(); };
    version = state.localLanguageVersion;
    state.localLanguageBusy = true;
    state.localLanguagePreparing = prepare;
    provider = app.cfg.Provider;
    source = app.cfg.Source;
    target = app.cfg.Target;
    if (app.redrawSettings) app.redrawSettings();
  }
  std::string status;
  std::string failure;
  const auto limited = [&token](std::chrono::steady_clock::duration limit) {
    return token.WithTimeout(limit);
  };
  auto checked = translate::LocalStatus(limited(std::chrono::seconds(30)), source, target);
  if (!checked) {
    failure = T("settings.local.failed", LocalErrorText(checked.error()));
  } else {
    status = *checked;
    if (prepare && status == "supported") {
      auto prepared = translate::PrepareLocalLanguages(limited(std::chrono::minutes(30)), source, target);
      if (prepared) {
        status = *prepared;
      } else if (prepared.error().cause &&
                 prepared.error().cause->kind == base::HttpErrorKind::Timeout) {
        failure = T("settings.local.stillPreparing");
      } else {
        failure = T("settings.local.downloadFailed", LocalErrorText(prepared.error()));
      }
    }
  }
  token.Cancel();
  std::lock_guard lock(app.mu);
  if (version != state.localLanguageVersion || app.cfg.Provider != provider ||
      app.cfg.Source != source || app.cfg.Target != target) {
    return;
  }
  state.localLanguageStatus = status;
  state.localLanguageError = failure;
  state.localLanguageBusy = false;
  state.localLanguagePreparing = false;
  state.localLanguageCancel = nullptr;
  if (app.redrawSettings) app.redrawSettings();
}

bool CanTranslateLocally(const SettingsState& state) {
  return !base::TrimSpace(state.input).empty() && !state.localBusy;
}

void LocalTranslate(App& app, SettingsState& state) {
  base::CancelToken token;
  std::uint64_t version = 0;
  std::string text;
  translate::Client client;
  {
    std::lock_guard lock(app.mu);
    if (state.localCancel) state.localCancel();
    state.localCancel = [token] { token.Cancel(); };
    version = ++state.localVersion;
    text = std::string(base::TrimSpace(state.input));
    client = CurrentClient(app);
    state.localBusy = true;
    state.localResult.clear();
    state.localError.clear();
    if (app.redrawSettings) app.redrawSettings();
  }
  auto translated = translate::TranslateWith(token, text, "", client);
  {
    std::lock_guard lock(app.mu);
    if (state.localVersion == version) {
      state.localBusy = false;
      state.localCancel = nullptr;
      if (translated) {
        state.localResult = *translated;
      } else {
        state.localError = translated.error().Text();
      }
      if (app.redrawSettings) app.redrawSettings();
    }
  }
  token.Cancel();
}

base::TimePoint MarkLocalCopied(App& app, SettingsState& state) {
  std::lock_guard lock(app.mu);
  state.localCopiedUntil = app.clock.Now() + kLocalCopiedFor;
  return state.localCopiedUntil;
}

namespace {

void setOpenAtLoginWith(App& app, bool on,
                        const std::function<std::expected<void, localize::Error>(bool)>& registrar) {
  auto done = registrar ? registrar(on) : RegisterOpenAtLogin(on);
  if (done) return;
  {
    std::lock_guard lock(app.mu);
    app.openAtLogin = !on;
  }
  app.setStatus(T("status.openAtLogin", done.error()));
}

}  // namespace

void SetOpenAtLogin(App& app, bool on) { setOpenAtLoginWith(app, on, nullptr); }

void ChangeOpenAtLogin(App& app, SettingsState& state, bool on, std::vector<Action>& actions) {
  app.openAtLogin = on;
  state.loginPending = on;
  actions.push_back([&app, &state] {
    {
      std::lock_guard lock(app.mu);
      if (state.loginRegistering) return;  // the worker registering takes this change too
      state.loginRegistering = true;
    }
    for (;;) {
      bool next = false;
      std::function<std::expected<void, localize::Error>(bool)> registrar;
      {
        std::lock_guard lock(app.mu);
        if (!state.loginPending) {
          state.loginRegistering = false;
          if (app.redrawSettings) app.redrawSettings();
          return;
        }
        next = *state.loginPending;
        state.loginPending.reset();
        registrar = state.registerLogin;
      }
      setOpenAtLoginWith(app, next, registrar);
    }
  });
}

bool BrowserHostSetUp() {
  auto folders = UserHostFolders();
  if (!folders) return false;
  for (const HostFolder& f : *folders) {
    auto exists = base::FileExists(f.folder / (std::string(kBrowserHostName) + ".json"));
    if (exists && *exists) return true;
  }
  return false;
}

std::expected<void, std::string> SetUpBrowserHostForUser(bool on) {
  auto done = SetUpBrowserHost(on);
  if (!done) return std::unexpected(done.error());
  return {};
}

void ChangeBrowserHost(App& app, SettingsState& state, bool on, std::vector<Action>& actions) {
  state.browserHost = on;
  state.browserHostPending = on;
  actions.push_back([&app, &state] {
    {
      std::lock_guard lock(app.mu);
      if (state.browserHostSetting) return;  // the worker setting up takes this change too
      state.browserHostSetting = true;
    }
    for (;;) {
      bool next = false;
      std::function<std::expected<void, std::string>(bool)> setUp;
      {
        std::lock_guard lock(app.mu);
        if (!state.browserHostPending) {
          state.browserHostSetting = false;
          if (app.redrawSettings) app.redrawSettings();
          return;
        }
        next = *state.browserHostPending;
        state.browserHostPending.reset();
        setUp = state.setUpBrowserHost;
      }
      auto done = setUp ? setUp(next) : SetUpBrowserHostForUser(next);
      if (done) continue;
      {
        std::lock_guard lock(app.mu);
        // A later flip waiting to be set up decides; otherwise the switch shows what is there.
        if (!state.browserHostPending) state.browserHost = !next;
      }
      app.setStatus(T("status.browserHost", done.error()));
    }
  });
}

std::optional<std::filesystem::path> ExportDiagnostics(App& app) {
  Diagnostics d = app.diagnostics();
  {
    std::lock_guard lock(app.mu);
    d["provider"] = app.cfg.Provider;
    d["source"] = app.cfg.Source;
    d["target"] = app.cfg.Target;
    d["delay_ms"] = app.cfg.DelayMS;
  }
  d["version"] = fmt::format("{} ({})", kVersion, kBuild);
  d["system"] = std::string(kOS);
  d["arch"] = std::string(kArch);
  d["executable"] = base::PathText(base::ExecutablePath());
  d["time"] = localRFC3339(std::chrono::system_clock::now());
  const std::string text = EncodeDiagnostics(d);
  applog::Log(fmt::format("diagnostics: exporting {}", text));
  auto archive = applog::Export(applog::ExportFolder(), {{"diagnostics.json", text}});
  if (!archive) {
    app.setStatus(T("status.exportFailed", archive.error()));
    return std::nullopt;
  }
  app.setStatus(T("status.exported", archive->string()));
  return *archive;
}

}  // namespace quillmere::app
