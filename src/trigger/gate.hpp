#pragma once

// The trigger gate: after every reading of the focused field it answers whether the field may be
// translated automatically now (the latest change follows from the user's own typing or commit
// gestures) and whether the text at the caret is ready for a preview (a word boundary, an Enter
// that committed an input-method composition, a paste, a selection). It compares the reading
// with the previous one of the same field, using the input activity and the keyboard's input
// mode. One gate per monitor loop, used on that loop's thread only.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "activity/activity.hpp"
#include "base/clock.hpp"
#include "capture/snapshot.hpp"

namespace quillmere::trigger {

// The time windows and limits of the gate.
struct Timing {
  base::Duration NewFieldWindow = std::chrono::milliseconds(400);  // typing this recent counts for a field just focused
  base::Duration TypingWindow = std::chrono::milliseconds(600);    // typing or deletion this recent counts as current
  base::Duration ClickWindow = std::chrono::seconds(2);            // a mouse button event this recent counts as current
  std::int64_t EditLimit = 32;  // UTF-16 units removed that still count as an edit at the caret
  base::Duration ActivityWindow = std::chrono::seconds(30);        // older activity makes nothing eligible
  base::Duration FillWindow = std::chrono::milliseconds(300);      // a change this soon after focus, without typing, resets
};

// One reading to observe: the field, the activity at the time and the gate's constants.
struct Input {
  capture::Snapshot Snapshot;
  activity::State State;
  trigger::Timing Timing;
};

struct Answer {
  bool allowed = false;       // automatic translation allowed
  bool previewReady = false;  // the caret line is ready for a preview
  friend bool operator==(const Answer&, const Answer&) = default;
};

// The gate's state between readings. A zero Gate is ready for use.
struct Gate {
  capture::Snapshot last;        // the previous reading
  std::uint64_t lastVersion = 0; // State.Version at the previous reading
  base::TimePoint lastAt{};      // now of the previous reading
  std::uint64_t typingVersion = 0;  // Version of the last typing already counted for this field
  bool armed = false;            // the user has written in this field
  bool allowed = false;          // automatic translation allowed
  bool inserted = false;         // the last change was an insertion at the caret
  int level = 0;                 // 0 none, 1 a boundary, 2 a strong boundary (Enter, a click)
  bool dirty = false;            // typed since the last Enter or click
  bool typedAfter = false;       // typing arrived without a text change
  bool selectArmed = false;      // one-shot flag for the next reading
  base::TimePoint changedAt{};   // when the field last changed (a new field)

  // Observes one reading, with direct and lang from activity::KeyboardInput.
  Answer Observe(bool direct, std::string_view lang, base::TimePoint now, const Input& input);
};

// Whether a reading is ready for a preview, judged without any gate: used to check that a
// delivered result still matches the field.
bool Preview(bool direct, std::string_view lang, base::TimePoint now, const Input& input);

// Whether the text, trimmed, is a single web or file address.
bool LonelyURL(std::string_view text);

// The edit that turns p into n, in UTF-16 code units: the common prefix, and how much was
// removed and inserted after it.
struct Edit {
  std::int64_t prefix = 0;
  std::int64_t removed = 0;
  std::int64_t inserted = 0;
  friend bool operator==(const Edit&, const Edit&) = default;
};
Edit textEdit(std::u16string_view p, std::u16string_view n);

}  // namespace quillmere::trigger
