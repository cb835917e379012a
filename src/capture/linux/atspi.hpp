#pragma once

// The focused text field of another application through AT-SPI: which accessible has the
// keyboard focus, what it is, its text, caret, selections, lines and their places on the screen,
// and writing into it.
//
// Threads. A Tracker and every Field it hands out belong to the thread that started the tracker:
// every libatspi call happens there, and so does the dispatch of focus events (Service). Only
// Wake may be called from any thread.
//
// Offsets. AT-SPI counts characters (code points); so does this layer. Utf16Offset and
// CodePointOffset convert at the edge where the rest of capture counts UTF-16 code units.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "capture/snapshot.hpp"

struct _AtspiAccessible;

namespace quillmere::capture::linux_atspi {

template <class T>
using Result = std::expected<T, Error>;

// What kind of field an accessible is, from its role.
enum class Kind {
  Entry,      // a text entry of one or more lines ("entry")
  Password,   // "password text": never read
  Text,       // "text": an editor's text view or a toolkit's line edit
  Paragraph,  // "paragraph"
  Document,   // "document text", "document web", "document frame"
  Terminal,   // "terminal"
  Section,    // "section": an editable region of a web page
  ComboBox,   // "combo box"
  Other,
};

struct States {
  bool editable = false;
  bool readOnly = false;  // not editable
  bool multiLine = false;
  bool focused = false;
};

// A run of text between two character offsets, end exclusive.
struct Span {
  int start = 0;
  int end = 0;
  std::string text;
};

// How long each call may wait for the application, and when the whole request must be over.
struct CallLimits {
  base::Duration perCall = std::chrono::milliseconds(500);
  // Selecting in GTK 4 applies but never answers: this much and no more.
  base::Duration select = std::chrono::milliseconds(250);
  std::optional<base::TimePoint> deadline;
};

class Session;

// One accessible: a reference to it, and the calls this layer makes on it.
class Field {
 public:
  Field(std::shared_ptr<Session> session, _AtspiAccessible* accessible);  // takes a reference
  Field(const Field& other);
  Field& operator=(const Field& other);
  ~Field();

  // The bus name and object path of the accessible: "[:1.42 /org/a11y/atspi/accessible/7]".
  std::string Key() const;
  bool SameAs(const Field& other) const;

  Result<std::int32_t> ProcessId();
  Result<std::string> RoleName();  // "entry", "password text", "terminal"
  Result<Kind> FieldKind();
  Result<States> StateSet();
  // "GTK" (GTK 4), "gtk" (GTK 3), "Qt", "Chromium", "Gecko".
  Result<std::string> Toolkit();
  // The "class" object attribute; empty when the accessible has none.
  std::string ClassAttribute();
  Result<std::string> Name();
  Result<std::string> Description();
  // The accessible's rectangle in physical pixels on the screen.
  Result<Rect> Extents();

  bool OffersText();
  // Whether writing through EditableText can work: offered, and not by a browser whose calls
  // write nothing (Chromium reports failure, Gecko success).
  bool OffersEditableText();

  // Text. Offsets are characters; end -1 is the end of the text.
  Result<int> CharacterCount();
  Result<std::string> Text(int start = 0, int end = -1);
  Result<int> CaretOffset();
  // The selections, in the order the field gives them, each with start < end.
  Result<std::vector<Span>> Selections();
  // The line around an offset, with its line break when it has one (whatever the toolkit's
  // habit), and the paragraph around it (text between line feeds, with its break).
  Result<Span> LineAt(int offset);
  Result<Span> ParagraphAt(int offset);

  // Where characters are drawn, in physical pixels on the screen. Empty rectangles (no place
  // known) are errors.
  Result<Rect> CharacterExtents(int offset);
  Result<Rect> RangeExtents(int start, int end);
  // The caret standing before the character at offset: a rectangle of width 1 at the right edge
  // of the character before it, or at the left edge of the character at it.
  Result<Rect> CaretRectangle(int offset);

  // Writes text over [start, end) through EditableText: true when done, false when the field
  // offers no such writing (then select and type).
  Result<bool> Replace(int start, int end, std::string_view text);
  // Makes [start, end) the selection; an empty range places the caret.
  Result<void> Select(int start, int end);

  _AtspiAccessible* Raw() const { return accessible_; }

 private:
  // Qt counts offsets in UTF-16 code units: then the whole text, to convert with; nullopt when
  // the field counts characters.
  Result<std::optional<std::string>> unitText();
  Result<std::string> nativeText(int start, int end);
  std::optional<double> qtLineTop(int offset, const Rect& raw);

  std::shared_ptr<Session> session_;
  _AtspiAccessible* accessible_ = nullptr;
};

// Follows the keyboard focus across the desktop.
class Tracker {
 public:
  // Connects to the accessibility bus and listens for focus changes; on the calling thread.
  static Result<std::unique_ptr<Tracker>> Start();
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // The field that has the keyboard focus: the latest accessible that reported it gained the
  // focus (and held it for a short moment), or, when none has yet, the one found by walking
  // the active window. Nullopt when there is none.
  Result<std::optional<Field>> Focused();

  // Runs the focus events for at most timeout, or until Wake.
  void Service(base::Duration timeout);
  // Makes a running or the next Service return at once. Any thread.
  void Wake();

  void SetLimits(const CallLimits& limits);
  void SetDeadline(std::optional<base::TimePoint> deadline);

  // Forgets the field being followed, as at start (tests).
  void Forget();

  struct State;  // what the focus events update

 private:
  Tracker();
  std::shared_ptr<Session> session_;
  std::unique_ptr<State> state_;
};

// Whether a process runs as another user than this one (root's, say): its fields are out of
// reach of an ordinary program. False when the process is gone.
bool ProcessElevated(std::int32_t pid);

// Character offsets and UTF-16 offsets within one text; offsets past the end are clamped.
std::int64_t Utf16Offset(std::string_view text, int characters);
int CharacterOffset(std::string_view text, std::int64_t utf16);

// The number of terminal cells a character takes: 2 for wide and full-width characters.
int CellWidth(char32_t c);

}  // namespace quillmere::capture::linux_atspi
