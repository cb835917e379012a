#pragma once

// The monitor loop: the conductor that, five times a second and at once on a manual request,
// reads the focused field, lets the trigger gate judge it and the input activity, hands the
// result to the session engine (which waits for the user's pause and translates), checks that a
// finished translation still fits the field, and asks the window side to show it. It keeps the
// program from reacting to the text it wrote itself, shows a notice when a field cannot be read,
// and keeps the "capture" record of the diagnostics. The replacement entry points live here too.
//
// The loop runs on a thread of its own for its whole life. Everything it works with besides the
// application record comes in through MonitorPorts, so that tests drive it on a manual clock
// over an in-memory desktop.

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "activity/activity.hpp"
#include "app/app.hpp"
#include "app/feedback.hpp"
#include "app/window_side.hpp"
#include "base/clock.hpp"
#include "capture/reader.hpp"
#include "capture/snapshot.hpp"
#include "session/engine.hpp"
#include "translate/error.hpp"
#include "trigger/gate.hpp"

namespace quillmere::app {

// What the loop and the replacements use besides the application record. Every part must
// outlive the Monitor.
struct MonitorPorts {
  activity::InputMonitor& input;  // the input system: the hooks' thread and the keyboard's mode
  activity::Store& activity;   // the latest input activity and the hooks' installation error
  capture::Desktop& desktop;   // the clipboard route
  capture::Worker& capture;    // reads and writes of the focused field
  WindowSide& windows;         // the preview card and the settings window
  Feedback& feedback;          // the busy sparkle
  base::Clock& clock;          // the tick, the pause and every "now"
};

// The field the loop leaves to the browser extension: where the claim began and the text of
// the claimed field when it was last confirmed.
struct BrowserClaim {
  capture::Focus focus;
  std::string app;   // the executable path of the application where the claim began
  std::string text;  // the claimed field's text when last confirmed

  // Whether the field of s belongs to the extension; active: the extension talked to the
  // bridge within the last 2 seconds. Moves the claim along as the design of the claim says:
  // a claimed field stays claimed while the extension is silent only until its text changes.
  bool owns(bool active, const capture::Snapshot& s);
};

// The rectangle beside the caret where the busy sparkle goes, in screen points, or none when
// the reading has no usable anchor.
std::optional<capture::Rect> caretRect(const capture::Snapshot& s);

// The session engine's view of a reading: an identity made of the field, its selection and its
// text, the segment and its context, and the gate's preview verdict.
session::Snapshot sessionSnapshot(bool previewReady, const capture::Snapshot& s, const activity::State& state);

// Whether the shown preview still belongs to the field as read in s: a native translation
// (no error) for the same field with the same text and selection. Takes the app lock.
bool previewStillCurrent(const App& app, const capture::Snapshot& s);

// Whether an error of the on-device engine's set-up should stay quiet: never for a manual
// request; otherwise each distinct message is shown once until the settings clear the set.
// Takes the app lock.
bool quietLocalSetup(App& app, const translate::Error& error, bool manual);

// The keyboard's input mode (direct typing, the layout's language) when the gate needs it for
// this reading: asked of the input system at most once per input activity (Version and PID),
// through a cache shared by the whole process.
std::pair<bool, std::string> inputFor(activity::Port& port, base::TimePoint now, bool force,
                                      const capture::Snapshot& s, const activity::State& state);

class Monitor {
 public:
  static constexpr base::Duration kTick = std::chrono::milliseconds(200);
  static constexpr std::size_t kResultsCapacity = 8;

  Monitor(App& app, MonitorPorts ports);
  // Ends the loop if it still runs (as the stop signal would) and waits for it and for the
  // replacement workers.
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Starts the loop's thread and returns once it has started the hooks, the results queue, the
  // engine and the tick. The loop runs until the application's stop signal is raised. Called
  // once.
  void Start();
  // Waits until the loop's thread has ended (after the stop signal).
  void Join();

  // How many passes the loop has finished (ticks, manual requests and results alike).
  std::uint64_t Passes() const { return passes_.load(); }
  // Whether the loop waits with nothing pending (no tick, result or manual request).
  bool Idle() const;
  // Whether the tick is stopped because nothing the loop watches can change until it is woken.
  bool Sleeping() const;
  // The loop's thread, for measuring its processor time.
  std::thread::native_handle_type NativeHandle();

  // The translate shortcut while a preview is shown: starts a worker that writes the shown
  // translation over its source (a native field, or through the browser); false when nothing
  // replaceable is shown.
  bool replaceShown();
  // Writes text (with the source first when both) over the source of s, when the native
  // preview of work version `version` still shows it. Runs on the caller's thread: the
  // preview's actions call it on a worker of their own.
  void replaceNative(const std::string& text, std::uint64_t version, bool both, const capture::Snapshot& s);
  // Runs replaceNative on a worker that the Monitor waits for at its end.
  void startReplaceNative(std::string text, std::uint64_t version, bool both, capture::Snapshot s);

 private:
  struct Loop;
  struct Shared;

  void run(std::promise<void>& ready);
  void startWorker(std::function<void()> fn);

  App& app_;
  MonitorPorts ports_;
  std::shared_ptr<Shared> shared_;
  std::atomic<std::uint64_t> passes_{0};
};

}  // namespace quillmere::app
