// The sparkle window and the preview card's window settings under Wine, beside Notepad's caret:
// the sparkle is made and served on a thread of its own as the indicator thread does, shows
// without taking the focus from Notepad's edit, stays topmost, lets clicks through and hides; its
// wait ends when another thread wakes it, when its time is up, and for good when the thread is
// asked to quit. The card's window keeps its styles, gains the non-activating ones and is raised
// into the topmost band. Last, the indicator's own thread and animation drive the window: the
// star animates, fades out and goes with the indicator. Notepad keeps the focus throughout.

#include "smoke.hpp"

#include "app/ui/preview_native.hpp"
#include "indicator/indicator.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace {

using namespace quillmere;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr LONG_PTR kSparkleStyles = WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT | WS_EX_TOPMOST;

// The indicator thread in small: it opens the window, then waits on it and runs what it is
// handed each time another thread wakes it.
class SparkleThread {
 public:
  using Work = std::function<void(indicator::Window&)>;

  SparkleThread() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 10s, [this] { return openAnswered_; });
  }

  ~SparkleThread() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      if (window_ != nullptr) window_->Wake();
    }
    thread_.join();
  }

  bool Opened() {
    std::lock_guard lock(mu_);
    return window_ != nullptr;
  }
  DWORD ThreadId() const { return threadId_; }

  // Runs work on the indicator thread, woken from this one; whether it ran within the limit.
  bool Do(Work work) {
    std::unique_lock lock(mu_);
    if (window_ == nullptr) return false;
    const int ticket = ++submitted_;
    tasks_.push_back(std::move(work));
    window_->Wake();
    return changed_.wait_for(lock, 10s, [&] { return completed_ >= ticket; });
  }

  // Whether the thread has left its loop because its window became unusable.
  bool Ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  void run() {
    threadId_ = GetCurrentThreadId();
    auto window = indicator::OpenWindow();
    {
      std::lock_guard lock(mu_);
      window_ = window.get();
      openAnswered_ = true;
    }
    changed_.notify_all();
    if (window == nullptr) return;
    for (;;) {
      const bool usable = window->Wait(std::nullopt);
      std::vector<Work> tasks;
      {
        std::lock_guard lock(mu_);
        tasks.swap(tasks_);
        if (stopping_ || !usable) break;
      }
      for (auto& task : tasks) {
        task(*window);
        {
          std::lock_guard lock(mu_);
          ++completed_;
        }
        changed_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    window_ = nullptr;
    ended_ = true;
  }

  std::mutex mu_;
  std::condition_variable changed_;
  indicator::Window* window_ = nullptr;
  std::vector<Work> tasks_;
  int submitted_ = 0;
  int completed_ = 0;
  bool openAnswered_ = false;
  bool stopping_ = false;
  bool ended_ = false;
  std::atomic<DWORD> threadId_{0};
  std::thread thread_;
};

// A size × size premultiplied disc in the busy colour: opaque inside, its rim fading out over the
// outer fifth, clear in the corners.
indicator::Image disc(int size) {
  indicator::Image image{size, std::vector<std::uint8_t>(static_cast<std::size_t>(size * size) * 4)};
  const double c = size / 2.0;
  const double inner = size * 0.3;
  const double outer = size * 0.5;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const double d = std::hypot(x + 0.5 - c, y + 0.5 - c);
      const double a = d <= inner ? 1.0 : d >= outer ? 0.0 : (outer - d) / (outer - inner);
      auto* p = image.pixels.data() + (static_cast<std::size_t>(y * size + x)) * 4;
      p[0] = static_cast<std::uint8_t>(245 * a);
      p[1] = static_cast<std::uint8_t>(184 * a);
      p[2] = static_cast<std::uint8_t>(61 * a);
      p[3] = static_cast<std::uint8_t>(255 * a);
    }
  }
  return image;
}

}  // namespace

// The program draws its star with Qt, which is not built here: the indicator's animation draws
// this plain disc instead, and counts its frames. Its timing: the busy star never ends, the
// others do after a third of a second.
namespace quillmere::indicator {

std::atomic<int> framesDrawn{0};

Frame At(State state, base::Duration elapsed) {
  return Frame{.done = state != State::Busy && elapsed >= std::chrono::milliseconds(320)};
}

Image Sparkle(int size, State, double, double, double, double opacity) {
  ++framesDrawn;
  Image image = disc(size);
  for (auto& byte : image.pixels) byte = static_cast<std::uint8_t>(byte * std::clamp(opacity, 0.0, 1.0));
  return image;
}

}  // namespace quillmere::indicator

namespace {

LONG_PTR extendedStyle(HWND window) { return GetWindowLongPtrW(window, GWL_EXSTYLE); }

// Whether a comes before b in the top-level z-order.
bool above(HWND a, HWND b) {
  for (HWND w = GetTopWindow(nullptr); w != nullptr; w = GetWindow(w, GW_HWNDNEXT)) {
    if (w == a) return true;
    if (w == b) return false;
  }
  return false;
}

HWND focusOf(HWND topLevel) {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  if (!GetGUIThreadInfo(GetWindowThreadProcessId(topLevel, nullptr), &info)) return nullptr;
  return info.hwndFocus;
}

// Notepad is still the foreground window and its edit still has the focus.
void checkNotepadKeepsFocus(HWND notepad, HWND edit, const std::string& when) {
  smoke::Check(GetForegroundWindow() == notepad, when + ": Notepad is still the foreground window");
  smoke::Check(focusOf(notepad) == edit, when + ": Notepad's edit still has the focus");
}

std::string hex(LONG_PTR value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string rectText(const RECT& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + " " + std::to_string(r.right - r.left) + "x" +
         std::to_string(r.bottom - r.top);
}

}  // namespace

int main() {
  HANDLE notepadProcess = smoke::Start(L"notepad.exe");
  if (!smoke::Check(notepadProcess != nullptr, "notepad starts")) return smoke::Finish();
  HWND notepad = nullptr;
  smoke::WaitFor([&] { return (notepad = smoke::TopWindowOf(GetProcessId(notepadProcess), L"Notepad")) != nullptr; });
  HWND edit = notepad != nullptr ? FindWindowExW(notepad, nullptr, L"Edit", nullptr) : nullptr;
  if (!smoke::Check(edit != nullptr, "notepad shows its window with an edit")) {
    TerminateProcess(notepadProcess, 0);
    return smoke::Finish();
  }
  // Some text, so that the caret is away from the edit's corner.
  SendMessageTimeoutW(edit, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(L"The sparkle floats beside this"),
                      SMTO_ABORTIFHUNG, 2000, nullptr);
  smoke::RunHost("xdotool search --sync --onlyvisible --name 'Notepad' windowactivate --sync");
  if (GetForegroundWindow() != notepad) SetForegroundWindow(notepad);
  smoke::Check(smoke::WaitFor([&] { return GetForegroundWindow() == notepad && focusOf(notepad) == edit; }),
               "notepad is the foreground window and its edit has the focus");

  GUITHREADINFO gui{};
  gui.cbSize = sizeof gui;
  POINT caret{0, 0};
  if (GetGUIThreadInfo(GetWindowThreadProcessId(notepad, nullptr), &gui) && gui.hwndCaret != nullptr) {
    caret = {gui.rcCaret.right, gui.rcCaret.top};
    ClientToScreen(gui.hwndCaret, &caret);
  }
  smoke::Note("caret at " + std::to_string(caret.x) + "," + std::to_string(caret.y));

  {
    SparkleThread sparkleThread;
    if (!smoke::Check(sparkleThread.Opened(), "the sparkle window opens on its own thread")) {
      TerminateProcess(notepadProcess, 0);
      return smoke::Finish();
    }
    HWND sparkle = FindWindowW(L"QuillmereSparkle", nullptr);
    smoke::Check(sparkle != nullptr && GetWindowThreadProcessId(sparkle, nullptr) == sparkleThread.ThreadId(),
                 "the window of class QuillmereSparkle belongs to the indicator thread");
    smoke::Check(sparkle != nullptr && !IsWindowVisible(sparkle), "it is hidden until shown");

    // Monitors, with their scale.
    std::vector<indicator::Monitor> monitors;
    smoke::Check(sparkleThread.Do([&](indicator::Window& w) { monitors = w.Monitors(); }),
                 "the indicator thread, waiting without a time limit, runs what another thread wakes it for");
    bool sane = !monitors.empty();
    for (const auto& m : monitors) {
      smoke::Note("monitor " + std::to_string(m.left) + "," + std::to_string(m.top) + " to " + std::to_string(m.right) +
                  "," + std::to_string(m.bottom) + " scale " + std::to_string(m.scale));
      sane = sane && m.right > m.left && m.bottom > m.top && m.scale > 0;
    }
    smoke::Check(sane, "Monitors gives at least one monitor with bounds and a scale");
    const HMODULE shcore = LoadLibraryW(L"shcore.dll");
    smoke::Note(std::string("this system ") +
                (shcore != nullptr && GetProcAddress(shcore, "GetDpiForMonitor") != nullptr ? "has" : "lacks") +
                " GetDpiForMonitor and " +
                (GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetThreadDpiAwarenessContext") != nullptr ? "has"
                                                                                                         : "lacks") +
                " SetThreadDpiAwarenessContext");

    // Drawn and shown beside the caret as the sparkle places itself at 100 %: 7 right of the
    // caret, 2 below its top, a 28-pixel image centred there.
    const int left = caret.x + 7 - 14;
    const int top = caret.y + 2 - 14;
    smoke::Check(sparkleThread.Do([&](indicator::Window& w) {
                   w.Draw(disc(28), left, top);
                   w.Show();
                   w.Raise();
                 }),
                 "draw, show and raise run on the indicator thread");
    RECT bounds{};
    smoke::Check(smoke::WaitFor([&] { return IsWindowVisible(sparkle) != FALSE; }, 5s), "the sparkle is visible");
    GetWindowRect(sparkle, &bounds);
    smoke::Check(bounds.left == left && bounds.top == top && bounds.right - bounds.left == 28 &&
                     bounds.bottom - bounds.top == 28,
                 "it sits where it was drawn, the image's size (" + rectText(bounds) + ")");
    smoke::Check((extendedStyle(sparkle) & kSparkleStyles) == kSparkleStyles,
                 "its extended styles are layered, click-through, topmost, never activated, tool window");
    const LONG_PTR style = GetWindowLongPtrW(sparkle, GWL_STYLE);
    smoke::Check((style & WS_POPUP) != 0 && (style & WS_CAPTION) == 0, "it is a popup without a caption");
    smoke::Check(above(sparkle, notepad), "it is above Notepad");
    const POINT centre{left + 14, top + 14};
    const HWND hit = WindowFromPoint(centre);
    smoke::Check(hit != sparkle, "a click at its centre reaches the window below it");
    checkNotepadKeepsFocus(notepad, edit, "shown");
    smoke::RunHost("import -window root /tmp/indicator-smoke-plain.png");

    // With a compositor Wine blends the alpha; a frame of another size remakes the bitmap.
    smoke::RunHost("xcompmgr >/dev/null 2>&1 &");
    smoke::Check(sparkleThread.Do([&](indicator::Window& w) { w.Raise(); }), "raise runs again");
    smoke::Check(IsWindowVisible(sparkle) && (extendedStyle(sparkle) & WS_EX_TOPMOST) != 0 && above(sparkle, notepad),
                 "raised: still visible, topmost and above Notepad");
    checkNotepadKeepsFocus(notepad, edit, "raised");
    smoke::Check(sparkleThread.Do([&](indicator::Window& w) { w.Draw(disc(42), left - 7, top - 7); }),
                 "a larger frame is drawn");
    GetWindowRect(sparkle, &bounds);
    smoke::Check(bounds.left == left - 7 && bounds.top == top - 7 && bounds.right - bounds.left == 42 &&
                     bounds.bottom - bounds.top == 42,
                 "a 42-pixel frame resizes and moves the window (" + rectText(bounds) + ")");
    smoke::RunHost("import -window root /tmp/indicator-smoke-composited.png");

    smoke::Check(sparkleThread.Do([&](indicator::Window& w) { w.Hide(); }), "hide runs");
    smoke::Check(smoke::WaitFor([&] { return !IsWindowVisible(sparkle); }, 5s), "hidden: the sparkle is not visible");
    checkNotepadKeepsFocus(notepad, edit, "hidden");

    // Waits: a time limit ends one; a wake made before it ends the next at once, and several
    // wakes end only that one.
    SteadyClock::duration timedOut{};
    SteadyClock::duration early{};
    SteadyClock::duration afterWakes{};
    bool waitsAnswered = true;
    smoke::Check(sparkleThread.Do([&](indicator::Window& w) {
                   auto start = SteadyClock::now();
                   waitsAnswered = w.Wait(80ms);
                   timedOut = SteadyClock::now() - start;
                   w.Wake();
                   w.Wake();
                   start = SteadyClock::now();
                   waitsAnswered = w.Wait(3s) && waitsAnswered;
                   early = SteadyClock::now() - start;
                   start = SteadyClock::now();
                   waitsAnswered = w.Wait(80ms) && waitsAnswered;
                   afterWakes = SteadyClock::now() - start;
                 }),
                 "waits with time limits run");
    const auto ms = [](SteadyClock::duration d) {
      return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
    };
    smoke::Check(waitsAnswered, "every wait says the window is still usable");
    smoke::Check(timedOut >= 75ms && timedOut < 2s, "an unwoken wait ends at its time limit (" + ms(timedOut) + ")");
    smoke::Check(early < 1s, "a wake made before a wait ends it at once (" + ms(early) + ")");
    smoke::Check(afterWakes >= 75ms, "two wakes end only one wait (" + ms(afterWakes) + ")");

    // The preview card's window: made hidden with styles of its own, configured, then shown
    // without activation and raised.
    HWND card = nullptr;
    constexpr LONG_PTR cardOwn = WS_EX_APPWINDOW;
    LONG_PTR before = 0;
    LONG_PTR configured = 0;
    std::optional<std::string> configureError = "not run";
    smoke::Check(sparkleThread.Do([&](indicator::Window&) {
                   card = CreateWindowExW(cardOwn, L"STATIC", L"Quillmere card", WS_POPUP | WS_BORDER, 200, 200, 400,
                                          120, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
                   if (card == nullptr) return;
                   before = extendedStyle(card);
                   configureError = app::ui::ConfigurePreviewWindow(reinterpret_cast<std::uintptr_t>(card));
                   configured = extendedStyle(card);
                   ShowWindow(card, SW_SHOWNOACTIVATE);
                   app::ui::RaisePreviewWindow(reinterpret_cast<std::uintptr_t>(card));
                 }),
                 "the card's window is made, configured, shown and raised");
    smoke::Check(card != nullptr, "a plain window stands in for the card");
    smoke::Check(!configureError, "ConfigurePreviewWindow succeeds" + (configureError ? ": " + *configureError : ""));
    smoke::Check((before & cardOwn) == cardOwn && configured == (before | WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW),
                 "it adds never-activated and tool window to the window's own extended styles (" + hex(before) +
                     " to " + hex(configured) + ")");
    smoke::Check(card != nullptr && IsWindowVisible(card) && (extendedStyle(card) & WS_EX_TOPMOST) != 0 &&
                     above(card, notepad),
                 "RaisePreviewWindow makes it topmost above Notepad");
    checkNotepadKeepsFocus(notepad, edit, "card raised");

    std::optional<std::string> goneError;
    smoke::Check(sparkleThread.Do([&](indicator::Window&) {
                   DestroyWindow(card);
                   goneError = app::ui::ConfigurePreviewWindow(reinterpret_cast<std::uintptr_t>(card));
                 }),
                 "the card's window is destroyed");
    smoke::Check(goneError && goneError->find("error 1400") != std::string::npos,
                 "a window that is gone gives the platform's error: " + goneError.value_or("none"));

    // A thread asked to quit: the wait says the window can no longer be used, and the thread's
    // loop ends.
    bool quitWait = true;
    smoke::Check(sparkleThread.Do([&](indicator::Window& w) {
                   PostQuitMessage(0);
                   quitWait = w.Wait(3s);
                 }),
                 "a quit request is posted to the indicator thread");
    smoke::Check(!quitWait, "the wait after a quit request says the window can no longer be used");
    smoke::Check(smoke::WaitFor([&] { return sparkleThread.Ended(); }, 5s),
                 "the indicator thread's next wait ends its loop as well");
  }
  smoke::Check(FindWindowW(L"QuillmereSparkle", nullptr) == nullptr, "the window is gone with its thread");

  // The indicator itself around this window: asked from this thread, it shows the busy star
  // beside the caret, animates it on its own thread, fades it out when hidden and closes the
  // window when it is destroyed.
  {
    indicator::Indicator sparkleIndicator;
    const indicator::Rect at{.X = static_cast<double>(caret.x), .Y = static_cast<double>(caret.y), .Width = 0,
                             .Height = 16};
    sparkleIndicator.Show(indicator::State::Busy, at);
    smoke::Check(sparkleIndicator.Started(), "the indicator has started");
    HWND sparkle = FindWindowW(L"QuillmereSparkle", nullptr);
    smoke::Check(smoke::WaitFor([&] { return sparkle != nullptr && IsWindowVisible(sparkle); }, 5s),
                 "the indicator shows the sparkle");
    // At 100 %: 28 pixels centred 7 right of the caret and 2 below its top.
    RECT bounds{};
    GetWindowRect(sparkle, &bounds);
    smoke::Check(bounds.left == caret.x + 7 - 14 && bounds.top == caret.y + 2 - 14 && bounds.right - bounds.left == 28 &&
                     bounds.bottom - bounds.top == 28,
                 "it sits beside the caret (" + rectText(bounds) + ")");
    const int before = indicator::framesDrawn.load();
    const auto animating = SteadyClock::now();
    const bool ticking = smoke::WaitFor([&] { return indicator::framesDrawn.load() >= before + 20; }, 5s);
    const auto twenty = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - animating);
    // One frame every 16 ms: 19 intervals at the least, and no faster.
    smoke::Check(ticking && twenty >= 250ms,
                 "the busy star is drawn frame after frame, not faster than its interval (20 frames in " +
                     std::to_string(twenty.count()) + " ms)");
    checkNotepadKeepsFocus(notepad, edit, "animating");
    sparkleIndicator.Hide();
    const auto hiding = SteadyClock::now();
    const bool hidden = smoke::WaitFor([&] { return !IsWindowVisible(sparkle); }, 5s);
    const auto fade = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - hiding);
    smoke::Check(hidden && fade >= 240ms,
                 "hidden, it fades out before the window goes (" + std::to_string(fade.count()) + " ms)");
    checkNotepadKeepsFocus(notepad, edit, "faded out");
  }
  smoke::Check(FindWindowW(L"QuillmereSparkle", nullptr) == nullptr, "the indicator closes its window when destroyed");

  TerminateProcess(notepadProcess, 0);
  CloseHandle(notepadProcess);
  return smoke::Finish();
}
