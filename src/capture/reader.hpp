#pragma once

// Reading the field that has the keyboard focus in another application, and the capture worker
// that serves reads and writes one at a time on its own thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "capture/ports.hpp"
#include "capture/snapshot.hpp"

namespace quillmere::capture {

// A reading: the snapshot, which is returned even with an error, and the error.
struct Reading {
  Snapshot snapshot;
  std::optional<Error> error;
};

// Reads the focused field with every route: text controls, classic Edit selection, Scintilla,
// MSAA, terminals and browser terminals. pid is the owner the field must belong to (0 for any);
// permit, when given, decides whether the text may be read.
Reading readFocused(Automation& automation, Desktop& desktop, const Permit* permit, std::int32_t pid);

// The capture worker: one thread holding the accessibility service, serving requests in order.
class Worker {
 public:
  explicit Worker(Desktop& desktop);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Reads with pid as the required owner and no permit; a pid below 1 is "error.invalidPID".
  Reading ReadTarget(std::int32_t pid);
  // Reads any owner with the permit; none is "error.noScope".
  Reading ReadScoped(const Permit& permit);
  // Reads any owner; the predicate, when given, is asked about the field's application only.
  Reading ReadAllowed(const std::function<bool(const std::string& app)>& allowed);
  // Writes text over the source of snapshot.
  std::optional<Error> Replace(const std::string& text, const Snapshot& snapshot);
  // The process that owns the foreground window, 0 when there is none.
  std::int32_t ForegroundPID();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quillmere::capture
