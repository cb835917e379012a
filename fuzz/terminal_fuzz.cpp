// Terminal rows are whatever the screen holds. The input is the caret column (two bytes, signed,
// little-endian) followed by the screen rows, top to bottom, separated by NUL bytes; the last row
// is the caret's row. Whatever the rows, the reader asks only for rows 0 to -30, each once, and
// an input it finds has no trailing white space and erases at least its own characters.
#include <unicode/uchar.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "capture/terminal.hpp"

namespace {

bool endsInSpace(std::string_view text) {
  if (text.empty()) return false;
  char32_t last = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, n] = quillmere::base::DecodeRune(text, i);
    last = c;
    i += n;
  }
  return u_isUWhiteSpace(static_cast<UChar32>(last));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmere::capture;
  if (size < 2) return 0;
  const auto column = static_cast<std::int16_t>(static_cast<std::uint16_t>(data[0] | (data[1] << 8)));
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);

  std::vector<std::string> rows;
  for (;;) {
    const std::size_t end = rest.find('\0');
    rows.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }

  std::map<int, int> asked;
  const RowSource source = [&](int offset) -> std::optional<std::string> {
    if (offset > 0 || offset < -kTerminalRowsAbove || ++asked[offset] > 1) __builtin_trap();
    const auto index = static_cast<std::ptrdiff_t>(rows.size()) - 1 + offset;
    if (index < 0) return std::nullopt;
    return rows[static_cast<std::size_t>(index)];
  };

  for (const std::string& row : rows) {
    const terminalRow split = splitRow(row);
    if (split.start > quillmere::base::CodePoints(row)) __builtin_trap();
    (void)isBorder(row);
  }

  const auto input = terminalInput(source, column);
  // With the caret's row alone on the screen, an input is found exactly when that row starts
  // with a prompt.
  std::size_t promptEnd = 0;
  if (rows.size() == 1 && input.has_value() != promptMatch(splitRow(rows[0]).text, promptEnd)) __builtin_trap();
  if (!input) return 0;
  if (endsInSpace(input->text)) __builtin_trap();
  if (input->erase < 0 || static_cast<std::size_t>(input->erase) < quillmere::base::CodePoints(input->text)) {
    __builtin_trap();
  }

  Snapshot s;
  setTerminal(s, input->text, input->erase);
  if (s.Text != input->text || s.SelectionStart != s.SegmentLength || s.terminalErase != input->erase) {
    __builtin_trap();
  }
  return 0;
}
