#pragma once

// Writing a translation back into a field: the write request that puts the steps together, and
// the steps: the typed form of a text, selecting the source by each route, typing, pasting, and
// waiting for the field to show the change.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "capture/ports.hpp"
#include "capture/snapshot.hpp"

namespace quillmere::capture {

// Writes text over the source of expected (the snapshot that was translated): re-reads the field,
// checks it, selects the source, types or pastes, and waits for the field to show it.
std::optional<Error> ReplaceField(Automation& automation, Desktop& desktop, const std::string& text,
                                  const Snapshot& expected);

// The text as one line: LF, CR, U+2028 and U+2029 become spaces, other control characters
// except TAB are dropped.
std::string typedText(std::string_view text);

// Waits for released modifiers, then types backspaces Backspaces and the typed form of text in one
// piece of input. A text whose typed form is blank is refused
// ("error.emptyTranslation") before anything is sent.
std::optional<Error> typeKeys(Desktop& desktop, int backspaces, const std::string& text);

// Waits until the field of expected shows text written over [start, end): true once its length
// is the expected one, or a changed text has stayed the same for 400 ms; false when nothing
// changed before the time limit or the focus left the field.
bool awaitTyped(Automation& automation, Desktop& desktop, const Snapshot& expected, std::int64_t start,
                std::int64_t end, const std::string& text);

// Selects source in a field with the Text pattern: the current selection as it is, or for a
// caret the paragraph around it, trimmed of blanks; it must equal source exactly. Gives the
// selected range.
std::expected<std::unique_ptr<TextRange>, Error> selectTextRange(Element& element, bool selection,
                                                                 const std::string& source);
// Selects [start, end) in a classic Edit control.
std::optional<Error> selectEdit(Desktop& desktop, Element& element, std::int64_t start, std::int64_t end);
// Selects [start, end) of line, the caret's line of a Scintilla editor.
std::optional<Error> selectScintilla(Desktop& desktop, Element& element, const std::string& line, std::int64_t start,
                                     std::int64_t end);

// Pastes the typed form of text into the foreground field of pid through the clipboard, keeping
// the user's clipboard; check tells whether the field shows it. "error.clipboardFallback" when
// the clipboard cannot be used, "error.clipboardSecret" when it holds a password.
std::optional<Error> pasteText(Desktop& desktop, std::int32_t pid, const std::string& text,
                               const std::function<bool()>& check);

}  // namespace quillmere::capture
