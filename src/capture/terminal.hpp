#pragma once

// The text logic of the terminal reader: finds the command line the user is writing behind the
// last shell prompt, over the caret's screen row and the rows above it, and fills a snapshot with
// it. Rows are UTF-8 text; columns inside a row count code points unless said otherwise.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "capture/snapshot.hpp"

namespace quillmere::capture {

// One screen row after its frame is cut off.
struct terminalRow {
  std::string text;        // the row's content without side borders or trailing CR/LF
  std::size_t start = 0;   // code-point index in the raw row where text begins
  bool full = false;       // filled to its last cell: the line continues on the next row
  friend bool operator==(const terminalRow&, const terminalRow&) = default;
};

// The text without its trailing CR and LF characters.
std::string_view WithoutLineBreaks(std::string_view raw);

// Splits a raw screen row: trailing CR/LF removed; a row whose first character other than a
// space is a vertical frame (│ ┃ ║ |) loses that frame, the matching frame at its end and the
// white space before it, and never counts as full.
terminalRow splitRow(std::string_view raw);

// True for a row drawn only of horizontal box lines, corners and spaces (and not blank).
bool isBorder(std::string_view row);

// True for characters that take two cells: Han, Hiragana, Katakana and Hangul, CJK symbols and
// punctuation (U+3000–U+303F), half- and full-width forms (U+FF00–U+FFEF).
bool wide(char32_t c);

// Matches the shell prompt at the start of a row (PowerShell, the command prompt, or any short
// text ending in one of $ # % > ❯ › » λ and a space). On a match, codePointsToEnd is the number of
// code points from the row's start to the match's end.
bool promptMatch(std::string_view row, std::size_t& codePointsToEnd);

// The row source: offset 0 is the caret's row, -1 the row above it, and so on; nullopt when the
// row cannot be read.
using RowSource = std::function<std::optional<std::string>(int offset)>;

struct TerminalInput {
  std::string text;  // the command line up to the caret, without trailing white space
  int erase = 0;     // characters (code points) between the input's start and the caret
  friend bool operator==(const TerminalInput&, const TerminalInput&) = default;
};

// The most rows above the caret's row that are looked at for a prompt.
inline constexpr int kTerminalRowsAbove = 30;

// The command line behind the nearest prompt at or above the caret's row, joined over wrapped
// and continued rows, up to the caret; nullopt when no prompt is found. caretColumn counts UTF-16
// code units from the start of the caret's row. Each row is asked for at most once, and no row
// more than kTerminalRowsAbove above the caret's row.
std::optional<TerminalInput> terminalInput(const RowSource& rows, std::int64_t caretColumn);

// Fills a snapshot with a terminal's input: the input is the whole text and the segment, the
// caret at its end. It can be replaced only when it is not empty and every character lies in the
// Basic Multilingual Plane (the replacement is typed after erase Backspaces).
void setTerminal(Snapshot& s, const std::string& input, int erase);

}  // namespace quillmere::capture
