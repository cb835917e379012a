#include "capture/terminal.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "base/text.hpp"

namespace quillmere::capture {
namespace {

// A screen given top to bottom; the last row is the caret's row. Counts how often each row is
// asked for.
struct Screen {
  std::vector<std::string> rows;
  std::map<int, int> asked;
  std::vector<int> unreadable;

  RowSource Source() {
    return [this](int offset) -> std::optional<std::string> {
      ++asked[offset];
      const long index = static_cast<long>(rows.size()) - 1 + offset;
      if (index < 0 || index >= static_cast<long>(rows.size())) return std::nullopt;
      for (int bad : unreadable) {
        if (bad == offset) return std::nullopt;
      }
      return rows[static_cast<std::size_t>(index)];
    };
  }
};

constexpr std::int64_t kEnd = std::numeric_limits<std::int64_t>::min();

// The input with the caret at the given UTF-16 column, or at the end of the caret's row.
std::optional<TerminalInput> Read(Screen& screen, std::int64_t column = kEnd) {
  if (column == kEnd) column = static_cast<std::int64_t>(base::UTF16Length(screen.rows.back()));
  return terminalInput(screen.Source(), column);
}

struct InputCase {
  const char* name;
  std::vector<std::string> rows;
  std::int64_t column;  // kEnd: the end of the caret's row
  std::string text;
  int erase;
};

TEST(TerminalInput, FindsTheCommandBehindThePrompt) {
  const std::vector<InputCase> cases = {
      {"PowerShell", {R"(PS C:\Users\ana> git status)"}, kEnd, "git status", 10},
      {"PowerShell without a space", {R"(PS C:\>dir)"}, kEnd, "dir", 3},
      {"PowerShell wins over a later prompt character", {R"(PS C:\> echo a > b)"}, kEnd, "echo a > b", 10},
      {"command prompt", {R"(C:\Windows\system32>dir /b)"}, kEnd, "dir /b", 6},
      {"bash", {"ana@host:~/src$ make test"}, kEnd, "make test", 9},
      {"root", {"root@host:/# apt update"}, kEnd, "apt update", 10},
      {"zsh", {"host% ls -la"}, kEnd, "ls -la", 6},
      {"starship", {"❯ npm test"}, kEnd, "npm test", 8},
      {"starship after a path", {"~/src/app on main ❯ cargo build"}, kEnd, "cargo build", 11},
      {"lambda", {"λ stack build"}, kEnd, "stack build", 11},
      {"guillemet", {"» 你好世界"}, kEnd, "你好世界", 4},
      {"an empty command line", {"ana@host:~$ "}, kEnd, "", 0},
      {"a prompt character as the 201st character", {std::string(200, 'a') + "$ ls"}, kEnd, "ls", 2},
      {"the caret cuts the command", {"PS C:\\> git commit -m fix"}, 18, "git commit", 10},
      {"trailing spaces before the caret are erased", {"ana@host:~$ ls   "}, kEnd, "ls", 5},
      {"padding after the caret is not", {"ana@host:~$ ls          "}, 14, "ls", 2},
      {"a caret left of the prompt's end", {"ana@host:~$ ls"}, 3, "", 0},
      {"a caret column past the row is the row's end", {"$ ls\r\n"}, 99, "ls", 2},
      {"a negative caret column", {"$ ls"}, -5, "", 0},
      {"an emoji counts as one erased character", {"$ hi 😀 there"}, 7, "hi 😀", 4},
      {"a caret between an emoji's halves counts it", {"$ 😀x"}, 3, "😀", 1},
      {"wrapped rows are joined without spaces",
       {"ana@host:~$ echo abcd", "efghijklmnopqrstuvwxy", "z0123456789ABCDEFGHIJ", "KLMNOPQRSTUVWXYZ!!!!!",
        "tail"},
       kEnd, "echo abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ!!!!!tail", 76},
      {"the caret in a wrapped row", {"$ abcdef", "ghijkl  "}, 3, "abcdefghi", 9},
      {"a line that ended early continues at the indent with a space",
       {"PS C:\\> Get-Item    ", "        -Path x"}, kEnd, "Get-Item -Path x", 16},
      {"no space between Chinese rows", {"PS C:\\> 你好世界   ", "        再见朋友"}, kEnd, "你好世界再见朋友", 8},
      {"no space after a Chinese row", {"PS C:\\> 你好   ", "        world"}, kEnd, "你好world", 7},
      {"no space before a Chinese row", {"PS C:\\> hello   ", "        再见"}, kEnd, "hello再见", 7},
      {"no space before full-width punctuation", {"$ hello   ", "  ，再见"}, kEnd, "hello，再见", 8},
      {"a deeper indent is kept out", {"$ one   ", "      two"}, kEnd, "one two", 7},
      {"a caret row of spaces below a line that ended early", {"$ one   ", "    "}, kEnd, "one", 3},
  };
  for (const InputCase& c : cases) {
    Screen screen{c.rows, {}, {}};
    const auto got = Read(screen, c.column);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->text, c.text) << c.name;
    EXPECT_EQ(got->erase, c.erase) << c.name;
  }
}

TEST(TerminalInput, ReadsABoxedInputAndStopsAtItsBorder) {
  // The caret is on the second row inside the box, after "friends".
  Screen boxed{{"╭────────────────────╮", "│ > hello there all  │", "│   my friends       │"}, {}, {}};
  const auto got = Read(boxed, 14);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "hello there all my friends");
  EXPECT_EQ(got->erase, 26);
  EXPECT_EQ(boxed.asked.count(-2), 0u);  // the prompt row ended the search before the border

  // Without a prompt inside the box, the border row above it ends the search.
  Screen noPrompt{{"$ echo before", "╭────────────────╮", "│ hello there    │", "│ my friends     │"}, {}, {}};
  EXPECT_FALSE(Read(noPrompt, 12));
  EXPECT_EQ(noPrompt.asked.count(-3), 0u);
}

TEST(TerminalInput, StopsWithoutAnInput) {
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    std::vector<int> unreadable;
  };
  const std::vector<Case> cases = {
      {"no prompt at the top of the screen", {"just text", "more text"}, {}},
      {"a prompt character as the 202nd character", {std::string(201, 'a') + "$ ls"}, {}},
      {"a line feed before the prompt character", {"a\nb$ ls"}, {}},
      {"the caret's row cannot be read", {"$ ls"}, {0}},
      {"a row above cannot be read", {"$ ls ", "abc", "def"}, {-1}},
      {"an empty row", {"$ echo", "", "abc"}, {}},
      {"a row of spaces", {"$ echo", "      ", "abc"}, {}},
      {"a row of white space and object marks", {"$ echo", " \t\uFFFC ", "abc"}, {}},
      {"a border row", {"$ echo", "──────────", "abc"}, {}},
      {"a continuation indented less than the prompt", {"PS C:\\> hello   ", "  world"}, {}},
      {"a continuation without indent", {"ana@host:~$ cat   ", "file.txt"}, {}},
  };
  for (const Case& c : cases) {
    Screen screen{c.rows, {}, c.unreadable};
    EXPECT_FALSE(Read(screen)) << c.name;
  }
}

TEST(TerminalInput, LooksAtMostThirtyRowsAboveTheCaretAndEachOnce) {
  // A prompt row, then full rows of 40 characters, then the caret's row.
  const auto screen = [](int above) {
    Screen s;
    s.rows.push_back("$ " + std::string(38, 'p'));
    for (int i = 1; i < above; ++i) s.rows.push_back(std::string(40, 'x'));
    s.rows.push_back("end");
    return s;
  };

  Screen thirty = screen(30);
  const auto found = Read(thirty);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->text, std::string(38, 'p') + std::string(29 * 40, 'x') + "end");
  EXPECT_EQ(thirty.asked.size(), 31u);
  for (const auto& [offset, times] : thirty.asked) EXPECT_EQ(times, 1) << offset;

  Screen thirtyOne = screen(31);
  EXPECT_FALSE(Read(thirtyOne));
  EXPECT_EQ(thirtyOne.asked.size(), 31u);
  EXPECT_EQ(thirtyOne.asked.begin()->first, -30);
}

TEST(TerminalSplitRow, CutsFramesAndTellsFullRows) {
  const struct {
    std::string raw;
    terminalRow want;
  } cases[] = {
      {"", {"", 0, false}},
      {"plain text", {"plain text", 0, true}},
      {"text then padding   ", {"text then padding   ", 0, false}},
      {"line\r\n", {"line", 0, true}},
      {"pad\u3000", {"pad\u3000", 0, false}},
      {"│ > hello   │", {" > hello", 1, false}},
      {"  ┃ 你好 ┃  ", {" 你好", 3, false}},
      {"║only a left side", {"only a left side", 1, false}},
      {"| a | b |", {" a | b", 1, false}},
      {"│ │ │", {" │", 1, false}},
      {"│", {"", 1, false}},
      {"text │", {"text │", 0, true}},
      {"\t│ tab first", {"\t│ tab first", 0, true}},
      {"bad\xff", {"bad\uFFFD", 0, true}},
      {"│ bad\xC3 │", {" bad\uFFFD", 1, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitRow(c.raw), c.want) << c.raw;
}

TEST(TerminalIsBorder, AcceptsOnlyBoxLinesAndSpaces) {
  const struct {
    const char* row;
    bool border;
  } cases[] = {
      {"╭──────╮", true}, {"  ╰──────╯  ", true}, {"╔══╗", true},  {"┌─┐└─┘", true}, {"━━━ ━━━", true},
      {"-----", true},    {"", false},           {"    ", false}, {"│ x │", false},  {"=====", false},
      {"──── a", false},  {"├──┤", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isBorder(c.row), c.border) << c.row;
}

TEST(TerminalWide, CoversEastAsianScriptsAndForms) {
  for (char32_t c : {U'中', U'あ', U'カ', U'한', U'\u3000', U'。', U'，', U'ｱ', U'\U00020000'}) {
    EXPECT_TRUE(wide(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'a', U'é', U'Ж', U'😀', U' ', U'\uFFFD', static_cast<char32_t>(0x110000)}) {
    EXPECT_FALSE(wide(c)) << static_cast<unsigned>(c);
  }
}

TEST(TerminalSetTerminal, MakesTheInputTheSegmentWithTheCaretAtItsEnd) {
  Snapshot s;
  s.PID = 7;
  s.Identity = "7:[1 2]";
  setTerminal(s, "git commit", 12);
  EXPECT_EQ(s.Role, "Terminal");
  EXPECT_EQ(s.Text, "git commit");
  EXPECT_EQ(s.SegmentText, "git commit");
  EXPECT_TRUE(s.HasSegment && s.SegmentRangeKnown && s.SelectionKnown);
  EXPECT_EQ(s.SegmentStart, 0);
  EXPECT_EQ(s.SegmentLength, 10);
  EXPECT_EQ(s.SelectionStart, 10);
  EXPECT_EQ(s.SelectionLength, 0);
  EXPECT_EQ(s.terminalErase, 12);
  EXPECT_TRUE(s.ReplaceSupported);
  EXPECT_EQ(s.Identity, "7:[1 2]");

  const struct {
    std::string input;
    std::int64_t units;
    bool replace;
  } cases[] = {{"你好", 2, true}, {"hi 😀", 5, false}, {"", 0, false}};
  for (const auto& c : cases) {
    setTerminal(s, c.input, 3);
    EXPECT_EQ(s.SegmentLength, c.units) << c.input;
    EXPECT_EQ(s.SelectionStart, c.units) << c.input;
    EXPECT_EQ(s.ReplaceSupported, c.replace) << c.input;
  }
}

}  // namespace
}  // namespace quillmere::capture
