#include "activity/activity.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#if defined(__linux__)
#include <pthread.h>
#endif

#include <array>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "base/localtime.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "localize/localize.hpp"

namespace quillmere::activity {
namespace {

using namespace std::chrono_literals;

// How long after the hooks last ran the system may have seen input before they count as removed.
constexpr std::int32_t kStaleAfterMs = 1500;
constexpr auto kHealthInterval = 1000ms;

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto nanos = duration_cast<nanoseconds>(t - secs).count();
  const std::tm local = base::LocalTime(t);
  const std::int64_t localSecs =
      daysFromCivil(local.tm_year + 1900LL, local.tm_mon + 1LL, local.tm_mday) * 86400 + local.tm_hour * 3600LL +
      local.tm_min * 60LL + local.tm_sec;
  const std::int64_t offset = localSecs - secs.time_since_epoch().count();

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (offset == 0) {
    out += "Z";
  } else {
    const std::int64_t minutes = (offset < 0 ? -offset : offset) / 60;
    out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return out;
}

nlohmann::ordered_json ToJSON(const State& s, base::TimePoint now, std::chrono::system_clock::time_point wallNow) {
  std::string at = "0001-01-01T00:00:00Z";
  if (s.Version != 0) {
    at = FormatTime(wallNow - std::chrono::duration_cast<std::chrono::system_clock::duration>(now - s.At));
  }
  nlohmann::ordered_json j;
  j["Version"] = s.Version;
  j["PID"] = s.PID;
  j["At"] = at;
  j["Typing"] = s.Typing;
  j["Boundary"] = s.Boundary;
  j["Paste"] = s.Paste;
  j["Selecting"] = s.Selecting;
  j["Enter"] = s.Enter;
  j["ClickInWindow"] = s.ClickInWindow;
  j["Mouse"] = s.Mouse;
  j["Navigation"] = s.Navigation;
  j["Deletion"] = s.Deletion;
  j["CapsLock"] = s.CapsLock;
  return j;
}

nlohmann::ordered_json ToJSON(const State& s) {
  return ToJSON(s, base::SystemClock().Now(), std::chrono::system_clock::now());
}

std::string Error::Text() const { return localize::T(key, detail); }

// The store.

Store::Store(base::Clock& clock, std::int32_t ownPID) : clock_(clock), ownPID_(ownPID) {}

State Store::Current() const {
  std::lock_guard lock(mu_);
  return state_;
}

void Store::record(State s) {
  if (s.PID != 0 && s.PID == ownPID_) return;
  {
    std::lock_guard lock(mu_);
    s.Version = state_.Version + 1;
    s.At = clock_.Now();
    state_ = s;
    changes_.TryPut(Changed{});
  }
  wake();
}

std::optional<Error> Store::LastInstallError() const {
  std::lock_guard lock(mu_);
  return installError_;
}

void Store::setInstallError(std::optional<Error> e) {
  {
    std::lock_guard lock(mu_);
    if (installError_ == e) return;
    installError_ = std::move(e);
  }
  wake();
}

bool Store::FocusWatched() const {
  std::lock_guard lock(mu_);
  return focusWatched_;
}

std::uint64_t Store::FocusChanges() const {
  std::lock_guard lock(mu_);
  return focusChanges_;
}

void Store::setFocusWatched(bool watched) {
  {
    std::lock_guard lock(mu_);
    if (focusWatched_ == watched) return;
    focusWatched_ = watched;
  }
  wake();
}

void Store::focusChanged() {
  {
    std::lock_guard lock(mu_);
    ++focusChanges_;
  }
  wake();
}

void Store::SetWake(std::function<void()> wake) {
  std::lock_guard lock(wakeMu_);
  wake_ = std::move(wake);
}

void Store::wake() {
  std::lock_guard lock(wakeMu_);
  if (wake_) wake_();
}

Store& Process() {
  static Store store(base::SystemClock(), static_cast<std::int32_t>(base::ProcessID()));
  return store;
}
State Current() { return Process().Current(); }
base::Mailbox<Changed>& Changes() { return Process().Changes(); }
std::optional<Error> LastInstallError() { return Process().LastInstallError(); }

// Keys.

Classified ClassifyVirtualKey(std::uint32_t key, bool ctrl, bool alt, bool rightAlt, bool win, bool shift) {
  if (rightAlt) {
    ctrl = false;
    alt = false;
  }
  constexpr Classified none{false, false, false};
  constexpr Classified paste{true, true, true};
  constexpr Classified boundary{true, true, false};
  constexpr Classified plain{true, false, false};

  if (key == vk::Packet && !ctrl && !alt && !win) return paste;
  // Shift+Ctrl+V (paste without formatting in some applications) falls to the Shift+Ctrl rule
  // below and counts as nothing.
  if (ctrl && key == vk::Key('V') && !shift && !alt && !win) return paste;
  if (shift && ctrl) return none;
  if (shift && key == vk::Insert && !alt && !win) return paste;
  if (ctrl || alt || win) return none;
  switch (key) {
    case vk::Tab:
    case vk::Pause:
    case vk::Escape:
    case vk::Snapshot:
    case vk::Insert:
    case vk::Apps:
    case vk::NumLock:
    case vk::Scroll:
      return none;
    case vk::Return:
    case vk::Space:
    case vk::Oem1:
    case vk::OemComma:
    case vk::OemPeriod:
    case vk::Back:
    case vk::Delete:
      return boundary;
    default:
      break;
  }
  if ((key >= vk::F1 && key <= vk::F24) || (key >= vk::BrowserBack && key <= vk::LaunchApp2)) return none;
  if ((key >= vk::Key('0') && key <= vk::Key('9')) || (key >= vk::Numpad0 && key <= vk::Numpad9)) return boundary;
  return plain;
}

namespace {

bool modifierKey(std::uint32_t key) {
  switch (key) {
    case vk::Shift:
    case vk::Control:
    case vk::Menu:
    case vk::Capital:
    case vk::LWin:
    case vk::RWin:
    case vk::LShift:
    case vk::RShift:
    case vk::LControl:
    case vk::RControl:
    case vk::LMenu:
    case vk::RMenu:
      return true;
    default:
      return false;
  }
}

bool navigationKey(std::uint32_t key) { return key >= vk::Prior && key <= vk::Down; }

bool shiftSelectKey(std::uint32_t key) {
  return key == vk::Left || key == vk::Up || key == vk::Right || key == vk::Down || key == vk::Home || key == vk::End;
}

std::int64_t distance(std::int32_t a, std::int32_t b) {
  const std::int64_t d = std::int64_t{a} - std::int64_t{b};
  return d < 0 ? -d : d;
}

// Whether tick a is more than limit milliseconds after tick b (the counters wrap).
bool laterBy(std::uint32_t a, std::uint32_t b, std::int32_t limit) { return static_cast<std::int32_t>(a - b) > limit; }

}  // namespace

// The hooks.

void Hooks::ReadCapsLock() { capsLock_ = port_.CapsLockToggled(); }

std::optional<Error> Hooks::Install() {
  auto keyboard = port_.InstallKeyboardHook([this](const KeyEvent& e) { OnKey(e); });
  if (!keyboard) {
    Error e{"error.activityMonitor", keyboard.error()};
    store_.setInstallError(e);
    return e;
  }
  auto mouse = port_.InstallMouseHook([this](const MouseEvent& e) { OnMouse(e); });
  if (!mouse) {
    port_.RemoveHook(*keyboard);
    Error e{"error.mouseMonitor", mouse.error()};
    store_.setInstallError(e);
    return e;
  }
  keyboard_ = *keyboard;
  mouse_ = *mouse;
  lastHook_.store(port_.TickCount());
  store_.setInstallError(std::nullopt);
  store_.setFocusWatched(port_.WatchFocus([this] { store_.focusChanged(); }));
  return std::nullopt;
}

void Hooks::Remove() {
  store_.setFocusWatched(false);
  if (keyboard_ != 0) port_.RemoveHook(keyboard_);
  if (mouse_ != 0) port_.RemoveHook(mouse_);
  keyboard_ = 0;
  mouse_ = 0;
}

void Hooks::Check() {
  const auto lastInput = port_.LastInputTick();
  const bool stale = (lastInput && laterBy(*lastInput, lastHook_.load(), kStaleAfterMs)) ||
                     (keyboard_ != 0 && !port_.HookAlive(keyboard_)) || (mouse_ != 0 && !port_.HookAlive(mouse_));
  if (keyboard_ != 0 && !stale) return;
  const HookHandle before = keyboard_;
  Remove();
  Install();
  if (keyboard_ != 0 && keyboard_ != before) ReadCapsLock();
}

void Hooks::OnKey(const KeyEvent& e) {
  if (e.code < 0) return;
  lastHook_.store(port_.TickCount());
  const bool down = e.action == KeyAction::Down || e.action == KeyAction::SystemDown;
  if (!down) {
    if (e.key == vk::Capital) capsHeld_ = false;
    return;
  }
  if (e.key == vk::Capital) {
    if (!capsHeld_) capsLock_ = !capsLock_;
    capsHeld_ = true;
  }
  if (e.key == 0 || modifierKey(e.key)) return;

  const Modifiers m = port_.ModifierState();
  const Classified c = ClassifyVirtualKey(e.key, m.ctrl, m.alt, m.rightAlt, m.win, m.shift);
  const Window focus = port_.FocusedWindow();
  State s;
  s.PID = focus != 0 ? port_.WindowProcess(focus) : 0;
  s.Typing = c.typing;
  s.Boundary = c.boundary;
  s.Paste = c.paste;
  s.Selecting = !m.alt && !m.win && ((m.ctrl && e.key == vk::Key('A')) || (m.shift && shiftSelectKey(e.key)));
  s.Enter = c.typing && e.key == vk::Return;
  s.Navigation = c.typing && navigationKey(e.key);
  s.Deletion = e.key == vk::Back || e.key == vk::Delete;
  s.CapsLock = capsLock_;
  store_.record(s);
}

void Hooks::OnMouse(const MouseEvent& e) {
  if (e.code < 0) return;
  lastHook_.store(port_.TickCount());
  if (e.action == MouseAction::Other) return;
  const bool down = e.action == MouseAction::LeftDown || e.action == MouseAction::RightDown;
  const bool left = e.action == MouseAction::LeftDown || e.action == MouseAction::LeftUp;

  auto locate = [&](std::int32_t& pid, bool& inWindow) {
    const Window under = port_.WindowAt(e.at);
    pid = under != 0 ? port_.WindowProcess(under) : 0;
    const Window focus = port_.FocusedWindow();
    const Window root = under != 0 ? port_.TopLevelWindow(under) : 0;
    inWindow = root != 0 && focus != 0 && root == port_.TopLevelWindow(focus);
  };

  std::int32_t pid = 0;
  bool inWindow = false;
  if (down) {
    locate(pid, inWindow);
    pressPID_ = pid;
    pressInWindow_ = inWindow;
  } else {
    if (pressPID_ != 0) {
      pid = pressPID_;
      inWindow = pressInWindow_;
    } else {
      locate(pid, inWindow);
    }
    pressPID_ = 0;
    pressInWindow_ = false;
  }

  State s;
  s.PID = pid;
  s.ClickInWindow = inWindow;
  s.Selecting = left && selectionGesture(e, down);
  s.Mouse = true;
  store_.record(s);
}

bool Hooks::selectionGesture(const MouseEvent& e, bool down) {
  const ClickMetrics m = port_.Metrics();
  if (down) {
    const bool twice = leftSeen_ && e.time - leftTime_ <= m.doubleClickTime &&
                       distance(e.at.x, leftAt_.x) <= m.doubleClickWidth &&
                       distance(e.at.y, leftAt_.y) <= m.doubleClickHeight;
    leftSeen_ = true;
    leftAt_ = e.at;
    leftTime_ = e.time;
    leftDouble_ = twice;
    return false;
  }
  const bool dragged =
      leftSeen_ && (distance(e.at.x, leftAt_.x) > m.dragWidth || distance(e.at.y, leftAt_.y) > m.dragHeight);
  return dragged || (leftSeen_ && leftDouble_) || port_.ModifierState().shift;
}

// The hook thread.

namespace {

struct Runner {
  Port& port;
  std::thread thread;
  std::once_flag once;

  explicit Runner(Port& p) : port(p) {}
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  ~Runner() { Stop(); }

  void Stop() {
    std::call_once(once, [this] {
      port.QuitMessageLoop();
      if (thread.joinable()) thread.join();
    });
  }
};

}  // namespace

std::pair<StopFunc, std::optional<Error>> Start(Port& port, Store& store) {
  auto runner = std::make_shared<Runner>(port);
  std::promise<std::optional<Error>> ready;
  auto outcome = ready.get_future();
  runner->thread = std::thread([&port, &store, ready = std::move(ready)]() mutable {
#if defined(__linux__)
    pthread_setname_np(pthread_self(), "input");
#endif
    Hooks hooks(port, store);
    hooks.ReadCapsLock();
    if (auto err = hooks.Install()) {
      ready.set_value(std::move(err));
      return;
    }
    ready.set_value(std::nullopt);
    port.RunMessageLoop(kHealthInterval, [&hooks] { hooks.Check(); });
    store.record(State{});
    hooks.Remove();
  });
  if (auto err = outcome.get()) {
    runner->thread.join();
    std::call_once(runner->once, [] {});
    return {[] {}, std::move(err)};
  }
  return {[runner] { runner->Stop(); }, std::nullopt};
}

std::pair<StopFunc, std::optional<Error>> Start(Port& port) { return Start(port, Process()); }

std::optional<Error> InputMonitor::Start(Store& store) {
  auto [stop, error] = activity::Start(*port_, store);
  std::lock_guard lock(mu_);
  stop_ = std::move(stop);
  return error;
}

void InputMonitor::Stop() {
  std::function<void()> stop;
  {
    std::lock_guard lock(mu_);
    stop = std::move(stop_);
    stop_ = nullptr;
  }
  if (stop) stop();
}

std::pair<bool, std::string> InputMonitor::KeyboardInput() { return activity::KeyboardInput(*port_); }

// Keyboard layout and input method.

std::pair<bool, std::string> KeyboardInput(Port& port) {
  const Window focus = port.FocusedWindow();
  if (focus == 0) return {false, {}};
  const std::string lang = language(port.KeyboardLanguage(focus));
  if (lang != "zh" && lang != "ja" && lang != "ko") {
    return {true, BoundaryRuleLanguage(lang) ? lang : std::string()};
  }
  const auto im = port.InputMethod(focus, kInputMethodTimeout);
  if (!im) return {false, lang};
  if (!im->open) return {true, {}};
  return {!im->native, lang};
}

std::string language(std::string_view tag) {
  std::string out;
  for (char c : tag) {
    if (c == '_' || c == '-') break;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (out == "yue") return "zh";
  return out;
}

// Eligibility.

bool EligibleSelectionAt(std::int32_t pid, std::int64_t selectionLength, base::TimePoint now, base::Duration window,
                         const State& state) {
  return state.Version != 0 && state.PID == pid && state.Selecting && selectionLength > 0 && now - state.At <= window;
}

bool EligibleAt(std::int32_t pid, std::string_view caretLine, bool direct, std::string_view lang, base::TimePoint now,
                const State& state, base::Duration window) {
  if (state.Version == 0 || state.PID != pid || !state.Typing || now - state.At > window) return false;
  if (state.Paste) return true;
  const int level = state.Enter ? 2 : state.Boundary ? 1 : 0;
  return Final(caretLine, direct, lang, level, state.CapsLock);
}

namespace {

UChar32 toUChar(char32_t c) { return static_cast<UChar32>(c); }

bool trailingMark(char32_t c) {
  if (u_isUWhiteSpace(toUChar(c))) return true;
  if (c == U'\'') return false;
  switch (u_charType(toUChar(c))) {
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

bool letterOrMark(char32_t c) {
  switch (u_charType(toUChar(c))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_ENCLOSING_MARK:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool Final(std::string_view caretLine, bool direct, std::string_view lang, int level, bool capsLock) {
  std::vector<char32_t> runes;
  for (std::size_t i = 0; i < caretLine.size();) {
    const auto [c, n] = base::DecodeRune(caretLine, i);
    runes.push_back(c);
    i += n;
  }
  bool marks = false;
  std::optional<char32_t> last;
  for (auto it = runes.rbegin(); it != runes.rend(); ++it) {
    if (base::Joiner(*it)) continue;
    if (trailingMark(*it)) {
      marks = true;
      continue;
    }
    last = *it;
    break;
  }

  const std::string l = language(lang);
  const bool latin = last && base::ScriptOf(*last) == USCRIPT_LATIN;
  const bool base = capsLock || (marks ? level != 0 : (level == 2 && l != "ja"));

  if (direct) return BoundaryRuleLanguage(l) && latin ? base : true;
  if (l == "vi") return true;
  if (!last) return false;
  if (l == "ko") return !base::HangulJamo(*last);
  if (latin) return base;
  if (level == 0) return false;
  if (l == "ja" && level != 2) return false;
  if (l == "zh" || l.empty()) return base::ScriptOf(*last) == USCRIPT_HAN;
  if (letterOrMark(*last)) return base::ScriptOf(*last) != USCRIPT_BOPOMOFO;
  return false;
}

}  // namespace quillmere::activity
