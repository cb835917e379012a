#pragma once

// One reading of the focused text field of another application, and the pure text rules every
// reader and writer shares. Positions and lengths count UTF-16 code units of Text; size limits
// count code points.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "localize/localize.hpp"

namespace quillmere::capture {

// The most code points a translation written back into a field may have.
inline constexpr std::size_t kTranslationLimit = 10000;

struct Rect {
  double X = 0;
  double Y = 0;
  double Width = 0;
  double Height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Snapshot {
  std::int32_t PID = 0;
  std::string Identity;
  std::string App;
  std::string Text;
  std::string Role;
  std::int64_t SelectionStart = 0;
  std::int64_t SelectionLength = 0;
  bool SelectionKnown = false;
  std::string SegmentText;
  std::int64_t SegmentStart = 0;
  std::int64_t SegmentLength = 0;
  bool SegmentRangeKnown = false;
  bool HasSegment = false;
  Rect Bounds;
  std::string BoundsKind;  // "caret", "selection", "field" or empty
  std::string BoundsDetail;
  bool CompositionKnown = false;
  bool Composing = false;
  std::string CompositionDetail;
  bool ReplaceSupported = false;
  bool LineBreaks = false;
  bool Partial = false;
  // Not part of the printed form.
  int terminalErase = 0;  // terminal route: characters to erase with Backspace before typing
  std::string copied;     // clipboard route: exactly what the copy put on the clipboard

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// The identifying part of a snapshot.
struct Focus {
  std::int32_t PID = 0;
  std::string Identity;
  std::string App;

  // True only for a focus with a PID above 0 and an identity, equal in all three values.
  bool Matches(std::int32_t pid, std::string_view identity, std::string_view app) const {
    return PID > 0 && !Identity.empty() && PID == pid && Identity == identity && App == app;
  }
};

// Whether a reader may go on and read the text of the field with this focus.
using Permit = std::function<bool(const Focus&)>;

// The state of the operating-system permission that text capture needs.
struct Permission {
  bool Required = false;
  bool Granted = false;
  std::string Detail;
};

// A capture error. The shared errors ("error.invalidPID", "error.ownWindow",
// "error.clipboardFallback", "error.clipboardSecret", "error.elevated", "error.screenReaderMode",
// "hint.editor", "error.noScope") carry only their key and are looked up when shown; the others carry the text
// made when they were made. Callers recognise errors by key with Is().
struct Error {
  std::string key;      // empty for a message of the platform
  std::string message;  // empty for a shared error

  // A shared error, looked up when shown.
  static Error Shared(std::string key) { return Error{std::move(key), {}}; }
  // An error whose text is the catalog text of key with its arguments, looked up now.
  template <class... Args>
  static Error Made(std::string key, const Args&... args) {
    std::string text = localize::T(key, args...);
    return Error{std::move(key), std::move(text)};
  }
  // A message of the platform ("UI Automation HRESULT 0x80070005").
  static Error Platform(std::string message) { return Error{{}, std::move(message)}; }
  // The error of an editor that hides its text: a finished message that counts as "hint.editor".
  static Error hiddenTextError(std::string message) { return Error{"hint.editor", std::move(message)}; }

  std::string Text() const { return message.empty() ? localize::T(key) : message; }
  bool Is(std::string_view k) const { return !key.empty() && key == k; }
  friend bool operator==(const Error&, const Error&) = default;
};

// The permission capture needs on this platform and whether it is granted now (Linux: the
// desktop's accessibility switch, which Qt, Electron and Chromium applications need on).
Permission CapturePermission();
// Turns the permission on where the program can do so itself (Linux: the accessibility bus's
// switch); applications started before keep their state until they start again.
std::optional<Error> EnableCapture();

// The text rules.

// True for white space and U+FFFC.
bool blank(char32_t c);
// The text without U+FFFC and outer blanks, or empty when that has more than 2,000 code points.
std::string bounded(std::string_view text);
// The text to translate.
std::string Segment(const Snapshot& s);
// The caret's line, untrimmed.
std::string CaretLine(const Snapshot& s);
// Up to 600 code points of context in front of the segment.
std::string Before(const Snapshot& s);

struct SpanRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool ok = false;
};
// The exact range of Text that holds the segment, without the blanks around it.
SpanRange Span(const Snapshot& s);
// The source text as it stands in the field: the span's text, else the segment.
std::string Source(const Snapshot& s);
// The text the field holds after the span of captured is replaced by translation, when current
// still agrees with captured.
std::expected<std::string, Error> Replacement(const std::string& translation, const Snapshot& captured,
                                              const Snapshot& current);
// The replacement, trimmed of blanks, between the leading and trailing blanks of current.
std::string keepBlanks(std::string_view current, std::string_view replacement);
// Clears a value that is only the field's placeholder or label; labels gives the field's label
// texts (its name, then its help text).
void dropPlaceholder(Snapshot& s, const std::function<std::vector<std::string>()>& labels);

// The printed form of a snapshot: one JSON object, fields in order, Bounds nested, numbers in
// their shortest form (no line feed).
std::string EncodeSnapshot(const Snapshot& s);

}  // namespace quillmere::capture
