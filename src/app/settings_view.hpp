#pragma once

// The settings window without the toolkit: the fields the window edits besides the settings
// record, what the end of each frame does with the changes (one function of the application
// record), the rows and the labels each control shows, the quick translation, the account
// card's operations and launch at login.
//
// A frame is one change made through the window's controls: under the app lock the change is
// made, then EndFrame compares the record with the copy taken before and appends the actions
// that must follow. The actions run after the lock is released, each on a worker of its own.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/open_at_login.hpp"
#include "base/clock.hpp"
#include "base/http.hpp"
#include "config/config.hpp"
#include "translate/client.hpp"

namespace quillmere::app {

// The shortcuts as the window shows them.
inline constexpr std::string_view kTranslateShortcut = "Ctrl+Shift+Y";
inline constexpr std::string_view kToggleShortcut = "Ctrl+Alt+Shift+P";
inline constexpr std::string_view kQuickShortcut = "Ctrl+Enter";
// How long the quick result's copy button shows "copied".
inline constexpr base::Duration kLocalCopiedFor = std::chrono::milliseconds(1600);
// The pause slider's range in milliseconds.
inline constexpr std::int64_t kPauseMin = 300;
inline constexpr std::int64_t kPauseMax = 5000;

// Where the MyMemory service's terms are and where the community meets; set at build time.
std::string_view MyMemoryTermsAddress();
std::string_view CommunityAddress();

// The window's fields of the application record. Guarded by App::mu like the record itself.
struct SettingsState {
  // The quick translation: its text, result, error and busy flag, the version that makes late
  // results harmless, the cancellation of the running one, and until when its copy button
  // shows "copied".
  std::string input;
  std::string localResult;
  std::string localError;
  bool localBusy = false;
  std::uint64_t localVersion = 0;
  std::function<void()> localCancel;
  base::TimePoint localCopiedUntil{};

  // The account card: the password field (printable ASCII only), the one message line
  // (already translated) and whether an account request runs.
  std::string accountPassword;
  std::string accountMessage;
  bool accountBusy = false;
  // The API key waiting to be stored, and whether a worker is storing keys: one worker stores
  // them one after another, so the last typed key is the one that stays.
  std::optional<std::string> keyPending;
  bool keyStoring = false;

  // Registers launch at login with the desktop; null: RegisterOpenAtLogin. Tests stand in here.
  std::function<std::expected<void, localize::Error>(bool on)> registerLogin;
  // The launch-at-login state waiting to be registered, and whether a worker is registering:
  // one worker registers the changes one after another, so the last flip is the one that stays.
  std::optional<bool> loginPending;
  bool loginRegistering = false;

  // The browser extension's pairing host: whether it is set up for the user's browsers, how it
  // is set up (null: SetUpBrowserHostForUser; tests stand in here), and the state waiting to be
  // set up by the one worker that sets it up, so the last flip is the one that stays.
  bool browserHost = false;
  std::function<std::expected<void, std::string>(bool on)> setUpBrowserHost;
  std::optional<bool> browserHostPending;
  bool browserHostSetting = false;

  // The on-device engine's language resources for the configured pair: the engine's status,
  // the text of the last failure, whether a check runs and whether it prepares, the version that
  // makes late answers harmless and the cancellation of the running check.
  std::string localLanguageStatus;
  std::string localLanguageError;
  bool localLanguageBusy = false;
  bool localLanguagePreparing = false;
  std::uint64_t localLanguageVersion = 0;
  std::function<void()> localLanguageCancel;

  // The account service (empty: the address built into the program) and the client it is
  // reached with (null: the account client's own).
  std::string accountBase;
  std::shared_ptr<const base::HttpClient> accountHTTP;
};

// Work that follows a frame; started on a worker thread of its own.
using Action = std::function<void()>;

// What a frame remembers before the controls change anything. The caller holds app.mu.
struct FrameCopy {
  config::Config cfg;
  translate::Client client;
  std::string apiKey;
  std::string input;
};
FrameCopy BeginFrame(const App& app, const SettingsState& state);

// What the end of a frame calls outside the record: the tray and the windows following a new
// automatic state (called from the action's worker; must not block).
struct FrameHooks {
  std::function<void(bool on)> syncAutoState;
};

// The end-of-frame rules, the caller holding app.mu:
// - automatic changed: an action shows the notice in a shown preview and calls syncAutoState;
// - the API key field changed (and does not simply equal the environment's key): an action
//   stores it in the credential store (empty removes it), a failure on the status line;
// - the settings or the translation client changed: a running restyle is cancelled, the
//   generation and the quick translation's version are raised and its result cleared; when the
//   settings themselves changed, the debounced save follows and the local-engine messages may
//   show again; the on-device engine's resources are checked again when it becomes the provider
//   or its pair changes (a running check is cancelled when it stops being the provider);
// - the quick translation's text changed: its running translation is cancelled and its result
//   cleared.
// Appends to actions.
void EndFrame(App& app, SettingsState& state, const FrameCopy& before, const FrameHooks& hooks,
              std::vector<Action>& actions);

// One frame: takes app.mu, remembers the copy, applies change (which may append actions of its
// own), runs the end-of-frame rules and returns the actions, the lock released.
std::vector<Action> RunFrame(App& app, SettingsState& state, const FrameHooks& hooks,
                             const std::function<void(std::vector<Action>&)>& change);

// Starts each action on a worker of its own, in order; the destructor waits for them.
class ActionWorkers {
 public:
  ActionWorkers() = default;
  ~ActionWorkers();
  ActionWorkers(const ActionWorkers&) = delete;
  ActionWorkers& operator=(const ActionWorkers&) = delete;

  void Start(std::vector<Action> actions);
  // Waits until every action started so far has finished.
  void Wait();

 private:
  struct Worker {
    std::atomic<bool> done{false};
    std::jthread thread;
  };
  std::mutex mu_;
  std::list<Worker> workers_;
};

// Asks the settings window to redraw; takes app.mu.
void RedrawSettings(App& app);

// The translation client of the current settings and session. The caller holds app.mu.
translate::Client CurrentClient(const App& app);

// "Automatic translation on · ZH → EN · 0.8 s pause" or the manual form with the shortcut.
std::string AutoSummary(const config::Config& cfg);

// The pause for a slider position in seconds: within 0.3 to 5.0 s, in steps of 100 ms.
std::int64_t PauseFromSeconds(double seconds);
// A pause in seconds with one decimal ("1.3").
std::string SecondsText(std::int64_t ms);

// A pick-list entry: what it stores and what it shows.
struct Choice {
  std::string value;
  std::string label;
  friend bool operator==(const Choice&, const Choice&) = default;
};
// The entry showing value, or the first when none does.
int ChoiceIndex(const std::vector<Choice>& choices, std::string_view value);

// The translation services; "local" only while it is the configured provider.
std::vector<Choice> ServiceChoices(std::string_view provider);
std::vector<Choice> StyleChoices();
// The preference list for a target language's code "en", "ja" or "ko".
std::vector<Choice> PreferenceChoices(std::string_view kind);
// "en", "ja" or "ko" when the target resolves to one of them, else empty.
std::string PreferenceKind(std::string_view target);

// The rows of the translation section that the settings show, in order: "languages", "pause",
// "service", "style", "customStyle", "englishVariant", "japaneseRegister", "koreanRegister",
// "styleUnavailable", "endpoint", "model", "apiKey", "account", "localResources", "context",
// "glossary".
std::vector<std::string> TranslationRows(const config::Config& cfg);

// The language pickers' entries: the display labels of the language list (for the "local"
// provider without the languages the engine lacks), preceded by the current code's own label
// when the list lacks it; the source list starts with "Detect automatically".
std::vector<std::string> LanguageLabels(std::string_view provider, std::string_view current,
                                        bool source);
// The label a picker shows for a code ("auto" is "Detect automatically" for the source).
std::string LanguageLabel(std::string_view code, bool source);
// The code stored for a chosen label: "auto" for "Detect automatically", the list entry with
// that label, the language the label names, or the label itself.
std::string LanguageCode(std::string_view label, std::string_view provider);
// Whether the pickers stack: 52 + the wider label is more than half of (available − 40).
bool StackPickers(int widerLabelWidth, int availableWidth);

// The interface-language entries: "Follow system (…)" with an empty code, then the 14
// languages by their own names.
std::vector<Choice> InterfaceLanguages(std::string_view systemLocale);

// The build's help text: "v0.1.38 (261115)", or the build alone for a development version.
std::string BuildText();

// What the further section shows of the update state (UpdateState): the rows that exist only
// while the program can update itself, the build's help text, the check button, and the parts
// of the update card, in order. selfUpdate says whether the offered release can be fetched and
// installed by the program itself; locale picks the release notes.
struct UpdateCardView {
  bool selfUpdateRows = false;  // "Download updates automatically", "Restart to update when idle"
  std::string buildHelp;        // "v0.1.38 (261115)", with " · You're up to date" after a check
  bool checking = false;        // the spinner beside the check button
  bool checkEnabled = false;
  bool shown = false;           // the card itself
  // The news of the version the previous run installed.
  bool news = false;
  std::string newsTitle;
  std::string newsNotes;
  std::string error;
  // The staged release.
  bool staged = false;
  std::string stagedTitle;
  std::string stagedNotes;
  std::string stagedHint;
  bool installing = false;
  bool restartEnabled = false;
  // The offered release (none staged).
  bool offered = false;
  std::string stuckHint;
  std::string offeredTitle;
  std::string offeredNotes;
  bool downloading = false;
  std::string progress;         // "Downloading… 42%"
  bool downloadEnabled = false;
  bool fetches = false;         // "Download update" (fetch) rather than "Download and install"
  std::string downloadLabel;
};
UpdateCardView ReadUpdateCard(const UpdateState& update, bool selfUpdate, std::string_view locale);

// Whether the account card's message is one of its error messages (drawn in the danger colour).
bool AccountMessageIsError(std::string_view message);
// The password as the field keeps it: printable ASCII 33 to 126 only.
std::string KeepPasswordCharacters(std::string_view text);

// The account card's operations. Those that start a request are called in a frame (the caller
// holds app.mu) and give the work to run after it; they change the record at once.
// "Sign in" and "Create account".
std::optional<Action> StartAccount(App& app, SettingsState& state, bool registering);
// "Forgot password" on the sign-in card and "Resend email" on the signed-in card.
std::optional<Action> SendAccountEmail(App& app, SettingsState& state, bool reset);
// "I've verified".
Action CheckVerified(App& app, SettingsState& state);
// "Sign out": the session goes at once and the translation cache is cleared; the work removes
// the stored session and restores the session when that fails.
Action SignOut(App& app, SettingsState& state);
// The start-up refresh and "I've verified": exchanges the token for a fresh session and keeps
// it when nothing changed meanwhile. Worker thread; takes app.mu.
void RefreshAccount(App& app, SettingsState& state);

// Checks the on-device engine's resources for the configured pair (30 s), and when prepare is
// set and the pair is supported but not installed, prepares them (30 minutes). The answer is
// kept only while nothing newer was asked and the provider and pair are unchanged. Worker
// thread; takes app.mu.
void RefreshLocalLanguages(App& app, SettingsState& state, bool prepare);
// The text of an engine failure: time-outs and cancellations are "error.local.timeout".
std::string LocalErrorText(const translate::Error& error);

// The quick translation (worker thread): translates the trimmed input with the current
// settings, without context, and shows the result unless the input or settings changed since.
void LocalTranslate(App& app, SettingsState& state);
// Whether Ctrl+Enter or the button may start it now. The caller holds app.mu.
bool CanTranslateLocally(const SettingsState& state);
// After the quick result was copied: the copy button shows "copied" for 1.6 s. Gives the end.
base::TimePoint MarkLocalCopied(App& app, SettingsState& state);

// The switch's action: registers or unregisters; a failure puts the switch back and shows
// "status.openAtLogin".
void SetOpenAtLogin(App& app, bool on);
// The switch changed, in a frame: the record takes the new state and an action registers it
// (through state.registerLogin when set).
void ChangeOpenAtLogin(App& app, SettingsState& state, bool on, std::vector<Action>& actions);

// The browser extension's pairing host in the user's Chromium, Chrome and Firefox: whether a
// browser has it, and setting it up or taking it away.
bool BrowserHostSetUp();
std::expected<void, std::string> SetUpBrowserHostForUser(bool on);
// The switch changed, in a frame: the window's state takes the new state and an action sets the
// host up (through state.setUpBrowserHost when set); a failure puts the switch back and shows
// "status.browserHost".
void ChangeBrowserHost(App& app, SettingsState& state, bool on, std::vector<Action>& actions);

// The diagnostics export: the archive in the export folder, its path or error on the status
// line. Gives the archive's path on success. Worker thread.
std::optional<std::filesystem::path> ExportDiagnostics(App& app);

}  // namespace quillmere::app
