#pragma once

// The session engine: turns the stream of observations of the focused field into at most one
// translation per settled state of the text. It waits for the user's pause (any newer
// observation replaces the pending one), runs one cancellable job that calls the translator, and
// delivers the result only when nothing newer was observed meanwhile. It remembers the last
// state it translated successfully, so the same text is not translated twice automatically.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/cancel.hpp"
#include "base/clock.hpp"
#include "translate/error.hpp"

namespace quillmere::session {

// One observation of the focused field, as the monitor loop builds it from a capture reading
// and the trigger gate's verdict.
struct Snapshot {
  std::string Identity;  // opaque key of the field, its selection and its text; empty: no field
  std::string Text;      // the segment to translate
  std::string Before;    // the context in front of the segment
  bool CompositionKnown = false;
  bool Composing = false;
  bool PreviewOnly = false;  // the gate found the text at the caret ready
  std::uint64_t ActivityVersion = 0;
  bool AutoBlocked = false;  // the gate did not allow automatic translation

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// The part of an observation that says which text in which field state it shows: the snapshot
// without the gate's verdict and the activity version.
Snapshot ObservationKey(Snapshot s);

// A completed translation.
struct Result {
  session::Snapshot Snapshot;  // the observation that was translated
  std::string Text;   // the translation; empty on failure
  std::optional<translate::Error> Err;
  bool Manual = false;
};

// Translates the observation's Text with its Before as context. Called on a worker thread of the
// engine's own, without the engine's lock; it should give up promptly once the token is
// cancelled.
using Translator = std::function<std::expected<std::string, translate::Error>(
    const base::CancelToken& cancel, const Snapshot& snapshot)>;

// Receives each result. Called with the engine's lock held: it must not block and must not call
// the engine.
using Deliver = std::function<void(Result result)>;

class Engine {
 public:
  static constexpr std::chrono::milliseconds kMinDelay{300};
  static constexpr std::chrono::milliseconds kMaxDelay{5000};

  // An engine that is not paused and runs no job. The delay is clamped like SetDelay's; waits
  // are measured on clock, which must outlive the engine.
  Engine(base::Duration delay, Translator translate, Deliver deliver,
         base::Clock& clock = base::SystemClock());
  // Closes the engine and waits for its workers; a running translator is cancelled first.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Offers an observation. An automatic one starts a job after the pause when the gate allowed
  // it and the text was not translated already; a manual one starts at once whatever the gate
  // said. Work for an older observation becomes stale and is cancelled.
  void Observe(const Snapshot& snapshot, bool manual);
  // Sets whether new jobs may start; either way all pending work is dropped and the engine
  // forgets the current observation and the last translated one.
  void Pause(bool paused);
  // The same as Pause(true).
  void Close();
  // The pause before an automatic translation, clamped to 300 ms .. 5 s.
  void SetDelay(base::Duration delay);

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace quillmere::session
