#include "capture/terminal_read.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/text.hpp"
#include "capture/read_steps.hpp"
#include "capture/terminal.hpp"

namespace quillmere::capture {

bool terminalText(Element& element, Snapshot& s) {
  auto pattern = element.Text();
  if (!pattern) return false;
  auto ranges = pattern->Selection();
  if (!ranges || ranges->empty() || !(*ranges)[0]) return false;
  const TextRange& caret = *(*ranges)[0];

  auto lineClone = caret.Clone();
  if (!lineClone || !*lineClone) return false;
  std::unique_ptr<TextRange> line = std::move(*lineClone);
  if (!line->ExpandToEnclosingUnit(TextUnit::Line)) return false;

  // The caret's column: the length of its row up to the caret.
  std::int64_t column = 0;
  if (auto head = line->Clone(); head && *head && (*head)->MoveEndpointByRange(Endpoint::End, caret, Endpoint::Start)) {
    if (auto text = rangeText(**head)) column = static_cast<std::int64_t>(base::UTF16Length(*text));
  }

  // Rows are read lazily from the caret upwards, each at most once: every one costs several
  // calls into the terminal's process.
  std::map<int, std::optional<std::string>> rows;
  RowSource source = [&](int offset) -> std::optional<std::string> {
    if (auto known = rows.find(offset); known != rows.end()) return known->second;
    std::optional<std::string> row;
    if (offset == 0) {
      row = rangeText(*line);
    } else if (auto clone = line->Clone(); clone && *clone) {
      auto moved = (*clone)->Move(TextUnit::Line, offset);
      if (moved && *moved == offset && (*clone)->ExpandToEnclosingUnit(TextUnit::Line)) row = rangeText(**clone);
    }
    rows[offset] = row;
    return row;
  };

  auto input = terminalInput(source, column);
  if (!input) return false;
  setTerminal(s, input->text, input->erase);
  if (auto rect = caretRect(caret)) {
    s.Bounds = *rect;
    s.BoundsKind = "caret";
  }
  return true;
}

std::optional<Error> xtermText(Element& element, Snapshot& s) {
  std::string value;
  if (auto pattern = element.Value()) value = WithoutLineBreaks(boundedString(pattern->Value()));
  // The hidden input holds the screen's text only in the editor's screen-reader mode.
  if (base::TrimSpace(value).empty()) return Error::Shared("error.screenReaderMode");
  RowSource source = [&value](int offset) -> std::optional<std::string> {
    if (offset != 0) return std::nullopt;
    return value;
  };
  auto input = terminalInput(source, static_cast<std::int64_t>(base::UTF16Length(value)));
  if (!input) return Error::Made("error.terminalPrompt");
  setTerminal(s, input->text, input->erase);
  return std::nullopt;
}

}  // namespace quillmere::capture
