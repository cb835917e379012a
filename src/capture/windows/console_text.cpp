// A console's screen buffer as a text pattern. The text is the buffer's rows, each as wide as the
// buffer and ended by CR LF; a position is row × (width + 2) + cell. A character two cells wide
// takes two positions but is one UTF-16 unit of text, so lengths of texts still count UTF-16 code
// units (the caret's column is the length of the text before it). Rows are read when first asked
// for and kept for the life of the pattern (one reading of the field).

#include <windows.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/windows/automation.hpp"
#include "capture/windows/automation_parts.hpp"

namespace quillmere::capture {

namespace windows {

namespace {

// The second cell of a character two cells wide: a position of its own, but no text.
constexpr wchar_t kSecondHalf = L'\uFFFF';

// Rows read with one attachment: the caret's row and the rows above it that a command line can
// take, or the rows a text needs.
constexpr int kRowsAtOnce = 32;

// A process is attached to one console at a time, so attaching is done by one thread at a time.
std::mutex& attachLock() {
  static std::mutex lock;
  return lock;
}

Error consoleError(std::string_view what) { return Error::Platform(base::Win32ErrorText(what, GetLastError())); }

// While this process is attached to another console, Ctrl+C and Ctrl+Break pressed there reach
// this process too, whose default answer is to exit. They are the shell's, not ours.
BOOL WINAPI ignoreBreaks(DWORD event) { return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? TRUE : FALSE; }

// Attaches to the console of pid, runs read with its active screen buffer, and detaches.
template <class Read>
std::optional<Error> withConsole(DWORD pid, Read&& read) {
  std::lock_guard lock(attachLock());
  static const bool handled = SetConsoleCtrlHandler(ignoreBreaks, TRUE) != FALSE;
  if (!handled) return Error::Platform("console: Ctrl+C of another console could not be kept from this process");
  if (!AttachConsole(pid)) return consoleError("AttachConsole");
  std::optional<Error> error;
  HANDLE output = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (output == INVALID_HANDLE_VALUE) {
    error = consoleError("CreateFileW CONOUT$");
  } else {
    error = read(output);
    CloseHandle(output);
  }
  if (!FreeConsole() && !error) error = consoleError("FreeConsole");
  return error;
}

struct ConsoleBuffer {
  DWORD pid = 0;
  int width = 0;
  int height = 0;
  COORD cursor{};
  std::map<int, std::wstring> rows;

  // Where the visible part of the buffer is on the screen, when the console could tell.
  struct Placement {
    double left = 0, top = 0;  // the window's client origin, physical pixels
    double cellWidth = 0, cellHeight = 0;
    int firstColumn = 0, firstRow = 0;  // the buffer cell shown at the origin
  };
  std::optional<Placement> placement;

  int lineLength() const { return width + 2; }
  std::int64_t end() const { return static_cast<std::int64_t>(height) * lineLength(); }

  // Reads the rows of [from, to] not read yet, with the console attached once.
  std::optional<Error> load(int from, int to, bool describe) {
    from = std::max(from, 0);
    to = std::min(to, height - 1);
    bool missing = describe;
    for (int r = from; r <= to && !missing; ++r) missing = !rows.contains(r);
    if (!missing) return std::nullopt;
    return withConsole(pid, [&](HANDLE output) -> std::optional<Error> {
      if (describe) {
        CONSOLE_SCREEN_BUFFER_INFO info{};
        if (!GetConsoleScreenBufferInfo(output, &info)) return consoleError("GetConsoleScreenBufferInfo");
        width = info.dwSize.X;
        height = info.dwSize.Y;
        cursor = info.dwCursorPosition;
        if (width <= 0 || height <= 0) return Error::Platform("console: the screen buffer is empty");
        from = std::max(0, cursor.Y - (kRowsAtOnce - 1));
        to = std::min(static_cast<int>(cursor.Y), height - 1);
        place(output, info);
      }
      std::vector<CHAR_INFO> cells(static_cast<std::size_t>(width));
      for (int r = from; r <= to; ++r) {
        if (rows.contains(r)) continue;
        const auto y = static_cast<SHORT>(r);
        SMALL_RECT region{0, y, static_cast<SHORT>(width - 1), y};
        if (!ReadConsoleOutputW(output, cells.data(), COORD{static_cast<SHORT>(width), 1}, COORD{0, 0}, &region)) {
          return consoleError("ReadConsoleOutputW");
        }
        const auto read = static_cast<std::size_t>(std::clamp(region.Right - region.Left + 1, 0, width));
        std::wstring row(static_cast<std::size_t>(width), L' ');
        for (std::size_t i = 0; i < read; ++i) {
          const CHAR_INFO& cell = cells[i];
          if ((cell.Attributes & COMMON_LVB_TRAILING_BYTE) != 0) {
            row[i] = kSecondHalf;
          } else if (cell.Char.UnicodeChar != 0) {
            row[i] = cell.Char.UnicodeChar;
          }
        }
        rows.emplace(r, std::move(row));
      }
      return std::nullopt;
    });
  }

  void place(HANDLE output, const CONSOLE_SCREEN_BUFFER_INFO& info) {
    CONSOLE_FONT_INFO font{};
    HWND window = GetConsoleWindow();
    POINT origin{0, 0};
    if (window == nullptr || !GetCurrentConsoleFont(output, FALSE, &font) || font.dwFontSize.Y <= 0 ||
        !ClientToScreen(window, &origin)) {
      return;
    }
    placement = Placement{static_cast<double>(origin.x),
                          static_cast<double>(origin.y),
                          static_cast<double>(font.dwFontSize.X),
                          static_cast<double>(font.dwFontSize.Y),
                          info.srWindow.Left,
                          info.srWindow.Top};
  }

  // The text of [start, end), at most maxLength units.
  Result<std::wstring> text(std::int64_t start, std::int64_t stop, std::int64_t maxLength) {
    stop = std::min(stop, start + maxLength);
    std::wstring out;
    if (stop <= start) return out;
    const int line = lineLength();
    const int first = static_cast<int>(start / line);
    const int last = static_cast<int>((stop - 1) / line);
    if (auto e = load(first, last, false)) return std::unexpected(*e);
    for (int r = first; r <= last; ++r) {
      const std::wstring full = rows.at(r) + L"\r\n";
      const std::int64_t rowStart = static_cast<std::int64_t>(r) * line;
      const auto from = static_cast<std::size_t>(std::max<std::int64_t>(start - rowStart, 0));
      const auto to = static_cast<std::size_t>(std::min<std::int64_t>(stop - rowStart, line));
      out += full.substr(from, to - from);
    }
    std::erase(out, kSecondHalf);
    return out;
  }

  // Whether a position is the second cell of a wide character (in a row read already).
  bool secondHalf(std::int64_t pos) const {
    const auto row = rows.find(static_cast<int>(pos / lineLength()));
    const auto column = static_cast<std::size_t>(pos % lineLength());
    return row != rows.end() && column < row->second.size() && row->second[column] == kSecondHalf;
  }
};

using SharedBuffer = std::shared_ptr<ConsoleBuffer>;

class ConsoleRange : public TextRange {
 public:
  ConsoleRange(SharedBuffer buffer, std::int64_t start, std::int64_t end)
      : buffer_(std::move(buffer)), start_(start), end_(end) {}

  Result<std::unique_ptr<TextRange>> Clone() const override {
    return std::unique_ptr<TextRange>(std::make_unique<ConsoleRange>(buffer_, start_, end_));
  }

  Result<int> CompareEndpoints(Endpoint endpoint, const TextRange& other, Endpoint otherEndpoint) const override {
    const auto* that = same(other);
    if (that == nullptr) return std::unexpected(foreign());
    const std::int64_t a = at(endpoint), b = that->at(otherEndpoint);
    return a < b ? -1 : a > b ? 1 : 0;
  }

  Result<void> ExpandToEnclosingUnit(TextUnit unit) override {
    const std::int64_t end = buffer_->end();
    switch (unit) {
      case TextUnit::Character:
        start_ = std::min(start_, std::max<std::int64_t>(end - 1, 0));
        end_ = std::min(start_ + 1, end);
        break;
      case TextUnit::Word:
      case TextUnit::Line:
      case TextUnit::Paragraph: {
        const std::int64_t row = rowOf(start_);
        start_ = row * buffer_->lineLength();
        end_ = start_ + buffer_->lineLength();
        break;
      }
      case TextUnit::Format:
      case TextUnit::Page:
      case TextUnit::Document:
        start_ = 0;
        end_ = end;
        break;
    }
    return {};
  }

  Result<std::vector<double>> BoundingRectangles() const override {
    const auto& place = buffer_->placement;
    if (!place) return std::unexpected(Error::Platform("console: the window's place on the screen is unknown"));
    const int line = buffer_->lineLength();
    std::vector<double> out;
    const std::int64_t first = rowOf(start_);
    const std::int64_t last = end_ > start_ ? rowOf(end_ - 1) : first;
    for (std::int64_t r = first; r <= last && out.size() < 4096; ++r) {
      const std::int64_t rowStart = r * line;
      const std::int64_t from = std::clamp<std::int64_t>(start_ - rowStart, 0, buffer_->width);
      const std::int64_t to = end_ > start_ ? std::clamp<std::int64_t>(end_ - rowStart, 0, buffer_->width) : from;
      out.insert(out.end(), {place->left + static_cast<double>(from - place->firstColumn) * place->cellWidth,
                             place->top + static_cast<double>(r - place->firstRow) * place->cellHeight,
                             static_cast<double>(to - from) * place->cellWidth, place->cellHeight});
    }
    return out;
  }

  Result<std::string> Text(int maxLength) const override {
    const std::int64_t limit = maxLength < 0 ? static_cast<std::int64_t>(kMaxStringUnits) + 1 : maxLength;
    auto text = buffer_->text(start_, end_, limit);
    if (!text) return std::unexpected(text.error());
    return base::Narrow(*text);
  }

  Result<int> MoveEndpointByUnit(Endpoint endpoint, TextUnit unit, int count) override {
    std::int64_t& pos = at(endpoint);
    const std::int64_t end = buffer_->end();
    const int line = buffer_->lineLength();
    int moved = 0;
    switch (unit) {
      case TextUnit::Character: {
        // Characters two cells wide are stepped over whole.
        const int step = count < 0 ? -1 : 1;
        for (; moved != count; moved += step) {
          std::int64_t to = pos + step;
          while (to > 0 && to < end && buffer_->secondHalf(to)) to += step;
          if (to < 0 || to > end) break;
          pos = to;
        }
        break;
      }
      case TextUnit::Word:
      case TextUnit::Line:
      case TextUnit::Paragraph:
        for (; moved < count && pos < end; ++moved) pos = std::min((pos / line + 1) * line, end);
        for (; moved > count && pos > 0; --moved) pos = pos % line != 0 ? pos / line * line : pos - line;
        break;
      case TextUnit::Format:
      case TextUnit::Page:
      case TextUnit::Document: {
        const std::int64_t to = count > 0 ? end : count < 0 ? 0 : pos;
        moved = to == pos ? 0 : (count > 0 ? 1 : -1);
        pos = to;
        break;
      }
    }
    order(endpoint);
    return moved;
  }

  Result<void> MoveEndpointByRange(Endpoint endpoint, const TextRange& other, Endpoint otherEndpoint) override {
    const auto* that = same(other);
    if (that == nullptr) return std::unexpected(foreign());
    at(endpoint) = that->at(otherEndpoint);
    order(endpoint);
    return {};
  }

  // A range of characters moves by characters; any other range becomes the line count lines
  // away from its first line.
  Result<int> Move(TextUnit unit, int count) override {
    const bool degenerate = start_ == end_;
    if (unit == TextUnit::Character) {
      const std::int64_t to = std::clamp<std::int64_t>(start_ + count, 0, buffer_->end());
      const auto moved = static_cast<int>(to - start_);
      start_ = to;
      end_ = degenerate ? to : std::min(to + 1, buffer_->end());
      return moved;
    }
    if (unit != TextUnit::Line && unit != TextUnit::Paragraph && unit != TextUnit::Word) return 0;
    const std::int64_t row = rowOf(start_);
    const std::int64_t target = std::clamp<std::int64_t>(row + count, 0, std::max(buffer_->height - 1, 0));
    start_ = target * buffer_->lineLength();
    end_ = degenerate ? start_ : start_ + buffer_->lineLength();
    return static_cast<int>(target - row);
  }

  Result<void> Select() override {
    return std::unexpected(Error::Platform("console: text in a console cannot be selected"));
  }

 private:
  const ConsoleRange* same(const TextRange& other) const {
    const auto* that = dynamic_cast<const ConsoleRange*>(&other);
    return that != nullptr && that->buffer_ == buffer_ ? that : nullptr;
  }
  static Error foreign() { return Error::Platform("console: the range belongs to another text"); }

  std::int64_t& at(Endpoint endpoint) { return endpoint == Endpoint::Start ? start_ : end_; }
  std::int64_t at(Endpoint endpoint) const { return endpoint == Endpoint::Start ? start_ : end_; }
  // An endpoint moved past the other one takes it along.
  void order(Endpoint moved) {
    if (start_ > end_) (moved == Endpoint::Start ? end_ : start_) = moved == Endpoint::Start ? start_ : end_;
  }
  std::int64_t rowOf(std::int64_t pos) const {
    return std::clamp<std::int64_t>(pos / buffer_->lineLength(), 0, std::max(buffer_->height - 1, 0));
  }

  SharedBuffer buffer_;
  std::int64_t start_;
  std::int64_t end_;
};

class ConsoleText : public TextPattern {
 public:
  explicit ConsoleText(SharedBuffer buffer) : buffer_(std::move(buffer)) {}

  Result<std::vector<std::unique_ptr<TextRange>>> Selection() override {
    const std::int64_t caret = static_cast<std::int64_t>(buffer_->cursor.Y) * buffer_->lineLength() + buffer_->cursor.X;
    std::vector<std::unique_ptr<TextRange>> out;
    out.push_back(std::make_unique<ConsoleRange>(buffer_, caret, caret));
    return out;
  }

  Result<std::unique_ptr<TextRange>> DocumentRange() override {
    return std::unique_ptr<TextRange>(std::make_unique<ConsoleRange>(buffer_, 0, buffer_->end()));
  }

 private:
  SharedBuffer buffer_;
};

}  // namespace

}  // namespace windows

Result<std::unique_ptr<TextPattern>> ConsoleTextPattern(std::int32_t pid) {
  using namespace windows;
  if (pid <= 0) return std::unexpected(Error::Platform("console: no process"));
  // Not make_shared: its control block compares type_info, which mingw-w64 with libstdc++ 12
  // defines twice in C++23 (a link error).
  SharedBuffer buffer(new ConsoleBuffer());
  buffer->pid = static_cast<DWORD>(pid);
  if (auto e = buffer->load(0, 0, true)) return std::unexpected(*e);
  return std::unique_ptr<TextPattern>(std::make_unique<ConsoleText>(std::move(buffer)));
}

}  // namespace quillmere::capture
