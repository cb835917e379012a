#include "app/monitor.hpp"

#include <sodium.h>

#if defined(__linux__)
#include <pthread.h>
#endif

#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

#include "app/browser.hpp"
#include "app/translation.hpp"
#include "applog/applog.hpp"
#include "applog/logfile.hpp"
#include "base/text.hpp"
#include "browserbridge/server.hpp"
#include "capture/clipboard.hpp"
#include "fmt/format.h"
#include "localize/localize.hpp"
#include "translate/client.hpp"
#include "trigger/trace.hpp"

namespace quillmere::app {

using localize::T;

namespace {

constexpr base::Duration kHookCheck = std::chrono::seconds(1);
constexpr auto kBridgeActive = std::chrono::seconds(2);
constexpr base::Duration kHintTyping = std::chrono::seconds(2);
// How long an automatic pass may go without reading a field it found, while nothing happens: the
// changes an application makes to its field on its own show within this time.
constexpr base::Duration kQuietReread = std::chrono::seconds(1);
// How long a window that took the focus is read on every tick even when no field was found in
// it: an application may make its field readable a moment after its window became active.
constexpr base::Duration kWindowSettle = std::chrono::seconds(2);

capture::Focus focusOf(const capture::Snapshot& s) { return {s.PID, s.Identity, s.App}; }

// f is valid and equal to g.
bool holds(const capture::Focus& f, const capture::Focus& g) { return f.Matches(g.PID, g.Identity, g.App); }

std::string lastPathElement(std::string_view path) {
  auto cut = path.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string sha256Hex(std::string_view text) {
  static const int ready = sodium_init();
  (void)ready;
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// Whether the gate needs the keyboard's input mode for this reading.
bool needsInput(base::TimePoint now, bool force, const capture::Snapshot& s, const activity::State& state) {
  if (s.CompositionKnown && !force) return false;
  if (s.PID != state.PID) return false;
  if (state.Typing) return true;
  if (!state.Mouse) return false;
  return now - state.At < trigger::Timing{}.ClickWindow;
}

// Cancels a running re-translation of the preview. Under the app lock.
void cancelRewriteLocked(App& app) {
  if (app.previewCancel) {
    app.previewCancel();
    app.previewCancel = nullptr;
  }
  app.previewRewriting = false;
  ++app.previewRewriteID;
}

std::uint64_t workVersionLocked(const App& app) { return app.generation + app.workVersion; }

PreviewShow notice(std::uint64_t version, std::string text) {
  PreviewShow show;
  show.workVersion = version;
  show.source = "notice";
  show.text = std::move(text);
  show.error = true;
  return show;
}

nlohmann::ordered_json observing(const capture::Snapshot& g, const session::Snapshot& p) {
  nlohmann::ordered_json d;
  d["stage"] = "observing";
  d["pid"] = g.PID;
  d["role"] = g.Role;
  d["composition_known"] = g.CompositionKnown;
  d["composing"] = g.Composing;
  d["preview_eligible"] = p.PreviewOnly;
  d["auto_blocked"] = p.AutoBlocked;
  d["partial"] = g.Partial;
  d["text_len"] = base::CodePoints(p.Text);
  d["has_text"] = !p.Text.empty();
  d["has_selection"] = g.SelectionLength > 0;
  d["anchor"] = g.BoundsKind;
  return d;
}

void logCapture(std::string message) { applog::SharedChanges().Printf("capture", std::move(message)); }

}  // namespace

bool BrowserClaim::owns(bool active, const capture::Snapshot& s) {
  if (holds(focus, focusOf(s)) && (active || s.Text == text)) {
    text = s.Text;
    return true;
  }
  focus = {};
  text.clear();
  if (!active) {
    app.clear();
    return false;
  }
  if (!app.empty() && app != s.App) return false;
  focus = focusOf(s);
  app = s.App;
  text = s.Text;
  return true;
}

std::optional<capture::Rect> caretRect(const capture::Snapshot& s) {
  const capture::Rect& b = s.Bounds;
  if (!(b.Height > 0)) return std::nullopt;
  if (s.BoundsKind == "line") {
    const double h = std::min(b.Height, 18.0);
    return capture::Rect{b.X + b.Width, b.Y + b.Height - h, 0, h};
  }
  if (s.BoundsKind == "caret" || s.BoundsKind == "selection") return b;
  if (s.BoundsKind == "field") {
    if (b.Height > 120) return std::nullopt;
    return capture::Rect{b.X + b.Width - 20, b.Y + 10, 0, 18};
  }
  return std::nullopt;
}

session::Snapshot sessionSnapshot(bool previewReady, const capture::Snapshot& s, const activity::State& state) {
  std::string key = s.Identity;
  key.push_back('\0');
  key += fmt::format("{}:{}:", s.SelectionStart, s.SelectionLength);
  key += s.Text;
  session::Snapshot p;
  p.Identity = sha256Hex(key);
  p.Text = capture::Segment(s);
  p.Before = capture::Before(s);
  p.CompositionKnown = s.CompositionKnown;
  p.Composing = s.Composing;
  p.PreviewOnly = previewReady;
  p.ActivityVersion = state.Version;
  p.AutoBlocked = false;
  return p;
}

bool previewStillCurrent(const App& app, const capture::Snapshot& s) {
  std::lock_guard lock(app.mu);
  const capture::Snapshot& e = app.nativeExpected;
  return app.previewSource == "native" && !app.previewError && !e.Identity.empty() &&
         holds(focusOf(e), focusOf(s)) && e.Text == s.Text && e.SelectionStart == s.SelectionStart &&
         e.SelectionLength == s.SelectionLength;
}

bool quietLocalSetup(App& app, const translate::Error& error, bool manual) {
  if (manual || error.kind != translate::ErrorKind::LocalSetup) return false;
  std::lock_guard lock(app.mu);
  return !app.localSetupShown.insert(error.Text()).second;
}

std::pair<bool, std::string> inputFor(activity::Port& port, base::TimePoint now, bool force,
                                      const capture::Snapshot& s, const activity::State& state) {
  if (!needsInput(now, force, s, state)) return {false, {}};
  struct Cached {
    std::uint64_t version = 0;
    std::int32_t pid = 0;
    std::pair<bool, std::string> answer;
  };
  static std::mutex mu;
  static std::optional<Cached> cached;
  {
    std::lock_guard lock(mu);
    if (cached && cached->version == state.Version && cached->pid == state.PID) return cached->answer;
  }
  auto answer = activity::KeyboardInput(port);
  std::lock_guard lock(mu);
  cached = Cached{state.Version, state.PID, answer};
  return answer;
}

// What the loop's thread shares with the tick, the engine's deliver callback, the manual queue
// and the replacement workers.
struct Monitor::Shared {
  std::mutex mu;
  // Wakes the loop. The loop waits on a variable of its own rather than on the application's
  // stop signal, so that its many wake-ups leave the other threads that wait for the stop asleep.
  std::condition_variable wake;
  bool tick = false;
  bool ending = false;      // the Monitor is going away
  bool stopRaised = false;  // the application's stop signal was raised
  bool ticking = false;
  // The tick is stopped until something the loop watches changes (resume).
  bool sleeping = false;
  std::uint64_t wakes = 0;  // raised by every resume: a pass that saw it move does not sleep
  bool waiting = false;  // the loop waits with nothing pending
  std::deque<session::Result> results;
  std::shared_ptr<base::Timer> tickTimer;
  std::thread thread;
  std::jthread stopWatch;  // waits for the application's stop and wakes the loop

  std::mutex workersMu;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::list<Worker> workers;

  void notifyLocked() { wake.notify_all(); }
  void notify() {
    std::lock_guard lock(mu);
    notifyLocked();
  }

  // Something the loop watches changed (input, the focused window, the hooks, the settings, a
  // request or a result): a sleeping tick starts again with a pass at once. A request or a
  // result wakes the loop in any case.
  static void resume(const std::shared_ptr<Shared>& self, base::Clock& clock, bool wakeLoop = false) {
    std::lock_guard lock(self->mu);
    ++self->wakes;
    if (wakeLoop) self->notifyLocked();
    if (!self->sleeping) return;
    self->sleeping = false;
    if (self->ending || self->stopRaised) return;
    self->ticking = true;
    self->tick = true;
    armTickLocked(self, clock);
    self->notifyLocked();
  }

  // Arms the next tick. Under mu.
  static void armTickLocked(const std::shared_ptr<Shared>& self, base::Clock& clock) {
    std::weak_ptr<Shared> weak = self;
    self->tickTimer = clock.AfterFunc(kTick, [weak, &clock] {
      auto s = weak.lock();
      if (!s) return;
      std::lock_guard lock(s->mu);
      if (!s->ticking) return;
      s->tick = true;
      s->notifyLocked();
      armTickLocked(s, clock);
    });
  }
};

// The loop-local state and the steps of one pass, owned by the loop's thread alone.
struct Monitor::Loop {
  Monitor& m;
  App& app;
  MonitorPorts& ports;

  std::uint64_t lastGeneration = ~std::uint64_t{0};
  session::Snapshot lastSession;
  trigger::Gate gate;
  capture::Focus manualFocus;
  capture::Focus lastFocus;
  BrowserClaim claim;
  std::optional<capture::Snapshot> clipboardSnapshot;
  bool hooksRunning = false;
  base::TimePoint lastHookCheck{};
  // What the last read of the field saw around it, so that an automatic pass can leave out a
  // read that cannot find anything new.
  struct LastRead {
    std::uint64_t version = 0;     // the input activity's Version before the read
    activity::Window window = 0;   // the focused top-level window before the read
    base::TimePoint at{};
    base::TimePoint windowSince{};  // when that window was first seen focused
    bool found = false;             // the read found a field
  };
  std::optional<LastRead> lastRead;
  std::unique_ptr<session::Engine> engine;

  explicit Loop(Monitor& monitor) : m(monitor), app(monitor.app_), ports(monitor.ports_) {}

  void start() {
    std::weak_ptr<Shared> wakeable = m.shared_;
    auto wake = [wakeable, &clock = ports.clock] {
      if (auto s = wakeable.lock()) Shared::resume(s, clock);
    };
    ports.activity.SetWake(wake);
    {
      std::lock_guard lock(app.mu);
      app.generationWake = wake;
    }
    const auto error = ports.input.Start(ports.activity);
    hooksRunning = !error;
    const std::string text = error ? error->Text() : std::string();
    std::int64_t delay = 0;
    {
      std::lock_guard lock(app.mu);
      app.activityError = text;
      delay = app.cfg.DelayMS;
    }
    if (error) app.setStatus(text);

    std::weak_ptr<Shared> weak = m.shared_;
    engine = std::make_unique<session::Engine>(
        std::chrono::milliseconds(delay),
        [this](const base::CancelToken& cancel, const session::Snapshot& s) { return translate(cancel, s); },
        [weak, &clock = ports.clock](session::Result r) {
          auto shared = weak.lock();
          if (!shared) return;
          {
            std::lock_guard lock(shared->mu);
            if (shared->results.size() >= kResultsCapacity) return;  // full: the result is dropped
            shared->results.push_back(std::move(r));
          }
          Shared::resume(shared, clock, true);
        },
        ports.clock);

    std::lock_guard lock(m.shared_->mu);
    m.shared_->ticking = true;
    Shared::armTickLocked(m.shared_, ports.clock);
  }

  void end() {
    {
      std::lock_guard lock(m.shared_->mu);
      m.shared_->ticking = false;
      if (m.shared_->tickTimer) m.shared_->tickTimer->Stop();
      m.shared_->tickTimer.reset();
    }
    engine->Pause(true);
    ports.input.Stop();
    ports.activity.SetWake(nullptr);
    {
      std::lock_guard lock(app.mu);
      app.generationWake = nullptr;
    }
    engine.reset();
  }

  bool bridgeActive() {
    std::shared_ptr<browserbridge::Server> bridge;
    {
      std::lock_guard lock(app.mu);
      bridge = app.bridge;
    }
    return bridge && bridge->Active(kBridgeActive);
  }

  std::uint64_t workVersion() {
    std::lock_guard lock(app.mu);
    return workVersionLocked(app);
  }

  // The engine's translator, on the job's worker.
  std::expected<std::string, translate::Error> translate(const base::CancelToken& cancel, const session::Snapshot& s) {
    translate::Client client;
    std::string provider;
    bool noContext = false;
    std::optional<capture::Rect> caret;
    {
      std::lock_guard lock(app.mu);
      if (cancel.Done()) {
        translate::Error e = translate::Error::Message("translation cancelled");
        e.cause = base::HttpError{base::HttpErrorKind::Canceled, "translation cancelled", "cancelled"};
        return std::unexpected(std::move(e));
      }
      cancelRewriteLocked(app);
      ++app.workVersion;
      app.nativeWorkVersion = app.workVersion;
      app.workSource = "native";
      client = NewClient(app.cfg, ClientState{.apiKey = app.apiKey,
                                              .session = app.accountSession.token,
                                              .officialEndpoint = {}});
      provider = app.cfg.Provider.empty() ? "openai" : app.cfg.Provider;
      noContext = app.cfg.NoContext;
      caret = app.caret;
    }
    const auto id = ports.feedback.beginFeedback(caret);
    auto out = translate::TranslateWith(cancel, s.Text, noContext ? std::string() : s.Before, client);
    if (!out && !cancel.Done()) {
      applog::Log(fmt::format("translate: {} failed: {}", provider, out.error().Text()));
    }
    ports.feedback.translatedFeedback(id, cancel.Done());
    return out;
  }

  void reset(const config::Config& cfg, std::uint64_t generation) {
    engine->Pause(false);
    std::shared_ptr<browserbridge::Server> bridge;
    {
      std::lock_guard lock(app.mu);
      bridge = app.bridge;
    }
    if (bridge) bridge->Invalidate();
    engine->SetDelay(std::chrono::milliseconds(cfg.DelayMS));
    lastSession = {};
    gate = {};
    manualFocus = {};
    lastFocus = {};
    claim = {};
    clipboardSnapshot.reset();
    lastRead.reset();
    ports.windows.hidePreview("native");
    lastGeneration = generation;
  }

  void checkHooks(bool manual, base::TimePoint now) {
    if (!manual && now - lastHookCheck < kHookCheck) return;
    if (hooksRunning) {
      auto error = ports.activity.LastInstallError();
      std::string text = error ? error->Text() : std::string();
      bool show = false;
      {
        std::lock_guard lock(app.mu);
        show = text != app.activityError && !text.empty();
        app.activityError = text;
      }
      if (show) app.setStatus(text);
    }
    lastHookCheck = now;
  }

  // One pass of reading the field. Returns true when nothing the pass depends on can change
  // without the loop being woken (resume): no read is wanted, or the last read found no field in
  // a window that has had the focus for a while and the hooks report every change of focus.
  bool captureStep(bool manual) {
    checkHooks(manual, ports.clock.Now());

    bool automatic = false;
    std::uint64_t generation = 0;
    std::optional<config::Config> cfg;  // copied only when the loop resets itself
    {
      std::lock_guard lock(app.mu);
      automatic = app.cfg.Automatic;
      generation = app.generation;
      if (generation != lastGeneration) cfg = app.cfg;
    }
    if (cfg) reset(*cfg, generation);
    // No application observer exists on this platform: the focus watcher stays empty.

    const bool manualValid = manualFocus.PID > 0 && !manualFocus.Identity.empty();
    if (!manual && !automatic && !manualValid) {
      if (!lastSession.Identity.empty()) {
        engine->Observe({}, false);
        return false;
      }
      return true;
    }
    // A pass that would read nothing new does nothing, without asking the window side either.
    LastRead around{ports.activity.Current().Version, ports.input.port().FocusedWindow(), ports.clock.Now()};
    around.windowSince = lastRead && lastRead->window == around.window ? lastRead->windowSince : around.at;
    if (!manual && nothingNew(around)) return !lastRead->found && ports.activity.FocusWatched();
    if (!manual && ports.windows.interactingWithPreview()) return false;

    capture::Reading reading;
    if (manual) {
      reading = ports.capture.ReadAllowed(nullptr);
      if (reading.error) {
        auto line = capture::ClipboardLine(ports.desktop, [this] { return ports.capture.ReadAllowed(nullptr); });
        if (!line) {
          logCapture(fmt::format("clipboard fallback: {}", line.error().Text()));
          // A password on the clipboard is the one reason the user can act on: it is said
          // instead of why the field could not be read.
          if (line.error().Is("error.clipboardSecret")) reading.error = line.error();
        } else {
          reading.snapshot = *line;
          reading.error.reset();
          clipboardSnapshot = *line;
          app.setStatus(T("status.clipboardLine"));
        }
      }
    } else {
      capture::Permit permit = [this, automatic](const capture::Focus& f) {
        if (automatic && !f.App.empty()) return true;
        return holds(manualFocus, f);
      };
      reading = ports.capture.ReadScoped(permit);
    }
    lastRead = around;
    lastRead->found = !reading.error;
    if (reading.error) {
      failure(*reading.error, manual, automatic);
    } else {
      success(reading.snapshot, manual, automatic);
    }
    return false;
  }

  // Whether a read now cannot find anything the last one did not: no input since, the same
  // focused window, and either the last read found a field less than a second ago, or it found
  // none in a window that has had the focus for a while.
  bool nothingNew(const LastRead& now) const {
    if (!lastRead || lastRead->version != now.version || lastRead->window != now.window) return false;
    if (lastRead->found) return now.at - lastRead->at < kQuietReread;
    return now.at - now.windowSince >= kWindowSettle;
  }

  void success(const capture::Snapshot& g, bool manual, bool automatic) {
    const capture::Focus field = focusOf(g);
    if (g.Role != "clipboard") clipboardSnapshot.reset();
    if (manual) {
      manualFocus = field;
    } else if (!holds(manualFocus, field)) {
      manualFocus = {};
    }

    bool suppressed = false;
    bool writing = false;
    {
      std::lock_guard lock(app.mu);
      suppressed = !app.suppressNativeIdentity.empty() && g.Identity == app.suppressNativeIdentity &&
                   g.Text == app.suppressNativeText;
      writing = !g.Identity.empty() && g.Identity == app.writingNativeIdentity;
    }
    if (writing && !manual) {
      engine->Observe({}, false);
      return;
    }
    if (suppressed && !manual) {
      engine->Observe({}, false);
      ports.windows.hidePreview("native");
      return;
    }

    const activity::State state = ports.activity.Current();
    const base::TimePoint now = ports.clock.Now();
    const auto [direct, language] = inputFor(ports.input.port(), now, app.trace != nullptr, g, state);
    const trigger::Input input{g, state, trigger::Timing{}};
    const trigger::Answer answer = gate.Observe(direct, language, now, input);
    session::Snapshot p = sessionSnapshot(answer.previewReady, g, state);
    p.AutoBlocked = !answer.allowed;
    trigger::Record(app.trace.get(), now, direct, language, input);

    logCapture(fmt::format("{} {}, composition known {}, auto blocked {}, anchor {} ({})", lastPathElement(g.App),
                           g.Role, g.CompositionKnown, p.AutoBlocked, base::Quote(g.BoundsKind), g.BoundsDetail));
    {
      std::lock_guard lock(app.mu);
      app.caret = caretRect(g);
      app.nativeDiagnostic = observing(g, p);
    }
    lastFocus = field;

    if (!(p == lastSession)) {
      if (!previewStillCurrent(app, g)) ports.windows.hidePreview("native");
      lastSession = p;
    }

    const bool belongs = manual || holds(manualFocus, field);
    if (!belongs && !(automatic && !g.App.empty())) {
      engine->Observe({}, false);
      return;
    }
    if (!manual && claim.owns(bridgeActive(), g)) {
      engine->Observe({}, false);
      return;
    }
    if (!manual && trigger::LonelyURL(p.Text)) {
      engine->Observe({}, false);
      return;
    }
    if (manual && base::TrimSpace(p.Text).empty()) {
      ports.windows.showPreview(notice(workVersion(), T("notice.noText")));
      return;
    }
    engine->Observe(p, manual);
  }

  void failure(const capture::Error& e, bool manual, bool automatic) {
    if (e.Is("error.ownWindow") && ports.windows.previewHasOwnFocus()) return;
    const std::int32_t self = ports.desktop.CurrentProcessId();
    if (!manual && clipboardSnapshot) {
      const std::int32_t foreground = ports.capture.ForegroundPID();
      if (foreground == clipboardSnapshot->PID || foreground == self) return;
      clipboardSnapshot.reset();
    }

    const base::TimePoint now = ports.clock.Now();
    trigger::Gap(app.trace.get(), now);
    bool keepClipboardPreview = false;
    std::int32_t expectedPID = 0;
    {
      std::lock_guard lock(app.mu);
      nlohmann::ordered_json d;
      d["stage"] = "capture_unavailable";
      d["reason"] = e.Text();
      app.nativeDiagnostic = std::move(d);
      app.caret.reset();
      keepClipboardPreview = app.previewSource == "native" && app.nativeExpected.Role == "clipboard";
      expectedPID = app.nativeExpected.PID;
    }
    logCapture(fmt::format("unavailable (manual {}): {}", manual, e.Text()));
    bool keep = false;
    if (keepClipboardPreview) {
      const std::int32_t foreground = ports.capture.ForegroundPID();
      keep = foreground == expectedPID || foreground == self;
    }

    engine->Observe({}, false);
    gate = {};
    manualFocus = {};
    lastFocus = {};
    if (!lastSession.Identity.empty()) {
      if (!keep) ports.windows.hidePreview("native");
      lastSession = {};
    }

    std::optional<std::string> hint;
    for (const char* key : {"error.screenReaderMode", "error.elevated", "hint.editor"}) {
      if (e.Is(key)) {
        hint = key;
        break;
      }
    }
    const activity::State state = ports.activity.Current();
    const bool hintDue = !manual && automatic && !keepClipboardPreview && hint && state.Typing &&
                         now - state.At < kHintTyping;
    bool show = manual;
    std::uint64_t version = 0;
    {
      std::lock_guard lock(app.mu);
      if (hintDue && app.hinted.insert(*hint).second) show = true;
      version = workVersionLocked(app);
    }
    if (show) ports.windows.showPreview(notice(version, T("notice.captureFailed", e.Text())));
  }

  // Whether a result may still be honoured: nothing newer was started and the field's session
  // is the one translated; with automaticToo also that it was asked for, by a request, by
  // automatic translation, or by the field the user asked in before. Takes the app lock.
  bool current(const session::Result& r, bool automaticToo) {
    const bool requestedField = holds(manualFocus, lastFocus);
    std::lock_guard lock(app.mu);
    return app.generation == lastGeneration && app.nativeWorkVersion == app.workVersion &&
           lastSession == r.Snapshot && (!automaticToo || r.Manual || app.cfg.Automatic || requestedField);
  }

  session::Snapshot signature(const capture::Snapshot& s) {
    const activity::State state = ports.activity.Current();
    const base::TimePoint now = ports.clock.Now();
    const auto [direct, language] = inputFor(ports.input.port(), now, false, s, state);
    const bool ready = trigger::Preview(direct, language, now, trigger::Input{s, state, trigger::Timing{}});
    return sessionSnapshot(ready, s, state);
  }

  void resultStep(const session::Result& r) {
    auto settle = [this](FeedbackOutcome o) { ports.feedback.settleFeedback(o); };
    if (!current(r, true)) return settle(FeedbackOutcome::Nothing);

    capture::Snapshot x;
    if (clipboardSnapshot && holds(lastFocus, focusOf(*clipboardSnapshot))) {
      x = *clipboardSnapshot;  // a field read through the clipboard is not read again
    } else {
      capture::Permit permit = [this](const capture::Focus& f) {
        {
          std::lock_guard lock(app.mu);
          if (app.generation != lastGeneration || app.nativeWorkVersion != app.workVersion) return false;
        }
        return holds(lastFocus, f);
      };
      auto reading = ports.capture.ReadScoped(permit);
      if (reading.error) return settle(FeedbackOutcome::Nothing);
      x = std::move(reading.snapshot);
    }
    session::Snapshot n = signature(x);
    n.AutoBlocked = r.Snapshot.AutoBlocked;
    n.PreviewOnly = n.PreviewOnly || r.Snapshot.PreviewOnly;
    if (!(n == r.Snapshot)) return settle(FeedbackOutcome::Nothing);

    if (!current(r, false)) return settle(FeedbackOutcome::Nothing);
    const std::uint64_t version = workVersion();

    PreviewShow show;
    show.workVersion = version;
    show.source = "native";
    show.sourceText = r.Snapshot.Text;
    if (r.Err) {
      if (!r.Manual && r.Err->IsLimit()) {
        {
          std::lock_guard lock(app.mu);
          nlohmann::ordered_json d;
          d["stage"] = "input_limit";
          app.nativeDiagnostic = std::move(d);
        }
        return settle(FeedbackOutcome::Nothing);
      }
      if (quietLocalSetup(app, *r.Err, r.Manual)) return settle(FeedbackOutcome::Failure);
      settle(FeedbackOutcome::Failure);
      show.text = r.Err->Text();
      show.error = true;
      ports.windows.showPreview(std::move(show));
      return;
    }
    if (x.Bounds.Width > 0) {
      show.anchor = placement::Rect{static_cast<int>(std::trunc(x.Bounds.X)), static_cast<int>(std::trunc(x.Bounds.Y)),
                                    static_cast<int>(std::trunc(x.Bounds.Width)),
                                    static_cast<int>(std::trunc(x.Bounds.Height))};
    }
    show.field = x.BoundsKind == "field";
    show.text = r.Text;
    show.snapshot = std::move(x);
    settle(FeedbackOutcome::Success);
    ports.windows.showPreview(std::move(show));
  }
};

Monitor::Monitor(App& app, MonitorPorts ports) : app_(app), ports_(ports), shared_(std::make_shared<Shared>()) {}

Monitor::~Monitor() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->ending = true;
    shared_->notifyLocked();
  }
  Join();
  app_.manual.SetWake(nullptr);
  std::list<Shared::Worker> workers;
  {
    std::lock_guard lock(shared_->workersMu);
    workers.swap(shared_->workers);
  }
  for (auto& w : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
}

void Monitor::Start() {
  std::weak_ptr<Shared> weak = shared_;
  app_.manual.SetWake([weak, &clock = ports_.clock] {
    if (auto s = weak.lock()) Shared::resume(s, clock, true);
  });
  shared_->stopWatch = std::jthread([shared = shared_.get(), &stop = app_.stop](std::stop_token token) {
#if defined(__linux__)
    pthread_setname_np(pthread_self(), "monitor-stop");
#endif
    if (!stop.Wait(token)) return;
    std::lock_guard lock(shared->mu);
    shared->stopRaised = true;
    shared->notifyLocked();
  });
  std::promise<void> ready;
  auto started = ready.get_future();
  shared_->thread = std::thread([this, ready = std::move(ready)]() mutable {
#if defined(__linux__)
    pthread_setname_np(pthread_self(), "monitor");
#endif
    run(ready);
  });
  started.wait();
}

bool Monitor::Idle() const {
  std::lock_guard lock(shared_->mu);
  return shared_->waiting;
}

bool Monitor::Sleeping() const {
  std::lock_guard lock(shared_->mu);
  return shared_->sleeping;
}

std::thread::native_handle_type Monitor::NativeHandle() { return shared_->thread.native_handle(); }

void Monitor::Join() {
  if (shared_->thread.joinable()) shared_->thread.join();
  if (shared_->stopWatch.joinable()) {
    shared_->stopWatch.request_stop();
    shared_->stopWatch.join();
  }
}

void Monitor::run(std::promise<void>& ready) {
  Loop loop(*this);
  loop.start();
  ready.set_value();
  for (;;) {
    enum class Event { Stop, Result, Manual, Tick } event = Event::Stop;
    std::optional<session::Result> result;
    std::uint64_t wakes = 0;
    {
      std::unique_lock lock(shared_->mu);
      for (;;) {
        if (shared_->ending || shared_->stopRaised || app_.stop.Raised()) break;
        if (!shared_->results.empty()) {
          result = std::move(shared_->results.front());
          shared_->results.pop_front();
          event = Event::Result;
          break;
        }
        if (app_.manual.TryTake()) {
          event = Event::Manual;
          break;
        }
        if (shared_->tick) {
          shared_->tick = false;
          event = Event::Tick;
          wakes = shared_->wakes;
          break;
        }
        shared_->waiting = true;
        shared_->wake.wait(lock);
        shared_->waiting = false;
      }
    }
    if (event == Event::Stop) break;
    // The activity's change signal is drained: reads are paced by the tick alone.
    while (ports_.activity.Changes().TryTake()) {
    }
    if (event == Event::Result) {
      loop.resultStep(*result);
    } else if (loop.captureStep(event == Event::Manual) && event == Event::Tick) {
      // Nothing can change until something wakes the loop: the tick sleeps until then, unless
      // something already did during the pass.
      std::lock_guard lock(shared_->mu);
      if (shared_->wakes == wakes && shared_->ticking) {
        shared_->sleeping = true;
        shared_->ticking = false;
        if (shared_->tickTimer) shared_->tickTimer->Stop();
        shared_->tickTimer.reset();
      }
    }
    passes_.fetch_add(1);
  }
  loop.end();
}

void Monitor::startWorker(std::function<void()> fn) {
  std::lock_guard lock(shared_->workersMu);
  for (auto it = shared_->workers.begin(); it != shared_->workers.end();) {
    if (it->finished->load()) {
      it->thread.join();
      it = shared_->workers.erase(it);
    } else {
      ++it;
    }
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  shared_->workers.push_back(Shared::Worker{std::thread([fn = std::move(fn), finished] {
#if defined(__linux__)
                                              pthread_setname_np(pthread_self(), "replace");
#endif
                                              fn();
                                              finished->store(true);
                                            }),
                                            finished});
}

void Monitor::startReplaceNative(std::string text, std::uint64_t version, bool both, capture::Snapshot s) {
  startWorker([this, text = std::move(text), version, both, s = std::move(s)] { replaceNative(text, version, both, s); });
}

bool Monitor::replaceShown() {
  std::string source;
  std::string result;
  capture::Snapshot expected;
  std::uint64_t version = 0;
  bool error = false;
  {
    std::lock_guard lock(app_.mu);
    source = app_.previewSource;
    result = app_.result;
    expected = app_.nativeExpected;
    version = workVersionLocked(app_);
    error = app_.previewError;
  }
  if (error || result.empty()) return false;
  if (source == "native" && expected.ReplaceSupported) {
    startReplaceNative(std::move(result), version, false, std::move(expected));
    return true;
  }
  if (source == "browser") {
    startWorker([this] { replaceBrowser(app_, false); });
    return true;
  }
  return false;
}

void Monitor::replaceNative(const std::string& translation, std::uint64_t version, bool both,
                            const capture::Snapshot& s) {
  std::string sourceText;
  {
    std::lock_guard lock(app_.mu);
    if (app_.previewSource != "native" || workVersionLocked(app_) != version || !(app_.nativeExpected == s) ||
        app_.result != translation) {
      return;
    }
    sourceText = app_.previewSourceText;
  }
  std::string text = translation;
  if (both) text = std::string(base::TrimSpace(sourceText)) + (s.LineBreaks ? "\n" : " ") + translation;

  // Posted to the UI thread once the field shows the translation.
  auto replaced = [this, version, s] {
    ports_.windows.post([this, version, s] {
      bool done = false;
      {
        std::lock_guard lock(app_.mu);
        if (app_.previewSource == "native" && workVersionLocked(app_) == version && app_.nativeExpected == s) {
          app_.status = T("status.replaced");
          cancelRewriteLocked(app_);
          app_.previewSource.clear();
          done = true;
        }
      }
      if (!done) return;
      ports_.windows.hidePreviewWindow();
      ports_.windows.redrawSettings();
    });
  };

  if (s.Role == "clipboard") {
    if (auto error = capture::ClipboardReplace(ports_.desktop, text, s)) {
      app_.setStatus(error->Text());
      return;
    }
    replaced();
    return;
  }
  auto expected = capture::Replacement(text, s, s);
  if (!expected) {
    app_.setStatus(expected.error().Text());
    return;
  }
  {
    std::lock_guard lock(app_.mu);
    app_.suppressNativeIdentity = s.Identity;
    app_.suppressNativeText = *expected;
    app_.writingNativeIdentity = s.Identity;
  }
  auto error = ports_.capture.Replace(text, s);
  {
    std::lock_guard lock(app_.mu);
    if (app_.writingNativeIdentity == s.Identity) app_.writingNativeIdentity.clear();
  }
  if (error) {
    app_.setStatus(error->Text());
    return;
  }
  replaced();
}

}  // namespace quillmere::app
