#include "capture/terminal.hpp"

#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "base/text.hpp"

namespace quillmere::capture {
namespace {

bool space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return c <= 0x10FFFF && u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool verticalFrame(char32_t c) { return c == U'│' || c == U'┃' || c == U'║' || c == U'|'; }

bool borderLine(char32_t c) {
  static constexpr std::u32string_view kBorder = U"─━═-╭╮╰╯┌┐└┘╔╗╚╝ ";
  return kBorder.find(c) != std::u32string_view::npos;
}

std::size_t utf8Length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// The code points of UTF-8 text; a byte outside a valid sequence becomes U+FFFD, and clean tells
// whether there was none.
std::u32string decode(std::string_view text, bool& clean) {
  std::u32string out(text.size(), U'\0');
  std::size_t count = 0;
  clean = true;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out[count++] = b;
      ++i;
      continue;
    }
    const auto [c, n] = base::DecodeRune(text, i);
    if (n == 1) clean = false;
    out[count++] = c;
    i += n;
  }
  out.resize(count);
  return out;
}

std::u32string decode(std::string_view text) {
  bool clean;
  return decode(text, clean);
}

// The UTF-8 form of code points that are all valid.
std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) base::AppendRune(out, c);
  return out;
}

std::size_t withoutTrailingSpace(std::u32string_view text) {
  std::size_t n = text.size();
  while (n > 0 && space(text[n - 1])) --n;
  return n;
}

// A split row as the input is built from it: its code points and its UTF-8 form.
struct Row {
  std::u32string points;
  std::string text;
  std::size_t start = 0;
  bool full = false;
};

Row split(std::string_view raw) {
  Row row;
  const std::string_view line = WithoutLineBreaks(raw);
  bool clean;
  std::u32string points = decode(line, clean);
  row.full = !points.empty() && !space(points.back());
  const std::size_t first = points.find_first_not_of(U' ');
  if (first != std::u32string::npos && verticalFrame(points[first])) {
    std::u32string_view inner = std::u32string_view(points).substr(first + 1);
    inner = inner.substr(0, withoutTrailingSpace(inner));
    if (!inner.empty() && verticalFrame(inner.back())) inner.remove_suffix(1);
    inner = inner.substr(0, withoutTrailingSpace(inner));
    row.start = first + 1;
    row.full = false;
    if (clean) {
      // The spaces in front of the frame are one byte each; the text is a slice of the line.
      std::size_t end = line.size();
      for (std::size_t k = first + 1 + inner.size(); k < points.size(); ++k) end -= utf8Length(points[k]);
      const std::size_t begin = first + utf8Length(points[first]);
      row.text.assign(line.substr(begin, end - begin));
    } else {
      row.text = encode(inner);
    }
    row.points = std::u32string(inner);
  } else {
    row.text = clean ? std::string(line) : encode(points);
    row.points = std::move(points);
  }
  return row;
}

bool blankText(std::u32string_view text) { return std::all_of(text.begin(), text.end(), blank); }

bool borderRow(std::u32string_view row) {
  bool drawn = false;
  for (char32_t c : row) {
    if (space(c)) continue;
    if (!borderLine(c)) return false;
    drawn = true;
  }
  return drawn;
}

// The code points of the row that start before the given UTF-16 column (a column between the
// halves of a surrogate pair counts the pair as before it).
std::size_t codePointsBefore(std::u32string_view row, std::int64_t column) {
  std::size_t count = 0;
  std::int64_t unit = 0;
  for (char32_t c : row) {
    if (unit >= column) break;
    unit += c >= 0x10000 ? 2 : 1;
    ++count;
  }
  return count;
}

bool promptCharacter(char32_t c) {
  switch (c) {
    case U'$': case U'#': case U'%': case U'>': case U'❯': case U'›': case U'»': case U'λ': return true;
    default: return false;
  }
}

// False for a row the prompt pattern cannot match, found without the regular expression: it
// neither starts like PowerShell's or the command prompt's prompt nor has a prompt character and
// a space within its first 201 characters (and before any line feed). Most rows above the caret
// are of that kind.
bool mayHavePrompt(std::u32string_view t) {
  if (t.starts_with(U"PS ")) return true;
  const bool letter = !t.empty() && ((t[0] >= U'A' && t[0] <= U'Z') || (t[0] >= U'a' && t[0] <= U'z'));
  if (letter && t.size() >= 3 && t[1] == U':' && t[2] == U'\\') return true;
  for (std::size_t i = 0; i + 1 < t.size() && i <= 200 && t[i] != U'\n'; ++i) {
    if (promptCharacter(t[i]) && t[i + 1] == U' ') return true;
  }
  return false;
}

}  // namespace

std::string_view WithoutLineBreaks(std::string_view raw) {
  while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
  return raw;
}

terminalRow splitRow(std::string_view raw) {
  Row row = split(raw);
  return terminalRow{std::move(row.text), row.start, row.full};
}

bool isBorder(std::string_view row) { return borderRow(decode(row)); }

bool wide(char32_t c) {
  if ((c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFFEF)) return true;
  if (c > 0x10FFFF) return false;
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
  if (U_FAILURE(status)) return false;
  return script == USCRIPT_HAN || script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA ||
         script == USCRIPT_HANGUL;
}

bool promptMatch(std::string_view row, std::size_t& codePointsToEnd) {
  // Leftmost-first alternation: PowerShell, then the command prompt, then the shortest text
  // (at most 200 characters) that ends in a prompt character and a space.
  static const RE2 prompt(R"(^(?:PS [^>\n]*> ?|[A-Za-z]:\\[^>\n]*>|.{0,200}?[$#%>❯›»λ] ))");
  re2::StringPiece match;
  if (!prompt.Match(re2::StringPiece(row.data(), row.size()), 0, row.size(), RE2::ANCHOR_START, &match, 1)) {
    return false;
  }
  codePointsToEnd = base::CodePoints(row.substr(0, static_cast<std::size_t>(match.end() - row.data())));
  return true;
}

std::optional<TerminalInput> terminalInput(const RowSource& rows, std::int64_t caretColumn) {
  if (!rows) return std::nullopt;
  const std::optional<std::string> caretRow = rows(0);
  if (!caretRow) return std::nullopt;

  // The rows from the caret's row upwards, until one starts with a prompt.
  std::vector<Row> list;
  list.push_back(split(*caretRow));
  const std::size_t caret = codePointsBefore(decode(WithoutLineBreaks(*caretRow)), caretColumn);
  std::size_t prompt = 0;
  const auto matches = [&prompt](const Row& row) {
    return mayHavePrompt(row.points) && promptMatch(row.text, prompt);
  };
  for (int offset = -1; !matches(list.back()); --offset) {
    if (offset < -kTerminalRowsAbove) return std::nullopt;
    const std::optional<std::string> raw = rows(offset);
    if (!raw) return std::nullopt;
    Row row = split(*raw);
    if (blankText(row.points) || borderRow(row.points)) return std::nullopt;
    list.push_back(std::move(row));
  }

  // Join them top to bottom: a wrapped row continues where the row above ended; a row below a
  // line that ended early continues at its indent, which may not lie left of the prompt's end.
  std::u32string input;
  for (std::size_t i = list.size(); i-- > 0;) {
    const Row& row = list[i];
    const std::u32string_view t = row.points;
    const std::size_t n = t.size();
    std::size_t start;
    if (i + 1 == list.size()) {
      start = prompt;
    } else if (list[i + 1].full) {
      start = 0;
    } else {
      const std::size_t indent = std::min(t.find_first_not_of(U' '), n);
      if (indent < prompt) return std::nullopt;
      start = indent;
      if (!input.empty() && indent < n && !wide(input.back()) && !wide(t[indent])) input.push_back(U' ');
    }
    std::size_t end;
    if (i == 0) {
      end = caret > row.start ? std::min(n, caret - row.start) : 0;
    } else if (!row.full) {
      end = withoutTrailingSpace(t);
    } else {
      end = n;
    }
    start = std::min(start, end);
    input.append(t.substr(start, end - start));
  }

  TerminalInput result;
  result.erase = static_cast<int>(std::min<std::size_t>(input.size(), INT_MAX));
  input.resize(withoutTrailingSpace(input));
  result.text = encode(input);
  return result;
}

void setTerminal(Snapshot& s, const std::string& input, int erase) {
  const auto units = static_cast<std::int64_t>(base::UTF16Length(input));
  s.Role = "Terminal";
  s.Text = input;
  s.SegmentText = input;
  s.HasSegment = true;
  s.SegmentRangeKnown = true;
  s.SelectionKnown = true;
  s.SegmentStart = 0;
  s.SegmentLength = units;
  s.SelectionStart = units;
  s.SelectionLength = 0;
  s.terminalErase = erase;
  s.ReplaceSupported = !input.empty() && units == static_cast<std::int64_t>(base::CodePoints(input));
}

}  // namespace quillmere::capture
