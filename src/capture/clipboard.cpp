#include "capture/clipboard.hpp"

#include <chrono>
#include <string_view>

#include "base/text.hpp"
#include "capture/read_steps.hpp"

namespace quillmere::capture {

using namespace std::chrono_literals;

namespace {

Error fallback() { return Error::Shared("error.clipboardFallback"); }

constexpr int kOpenAttempts = 25;
constexpr std::size_t kMaxSavedBytes = 64u * 1024u * 1024u;

// Closes the clipboard when the scope ends.
class openedClipboard {
 public:
  explicit openedClipboard(Clipboard& clipboard) : clipboard_(clipboard) {}
  ~openedClipboard() { clipboard_.Close(); }
  openedClipboard(const openedClipboard&) = delete;
  openedClipboard& operator=(const openedClipboard&) = delete;

 private:
  Clipboard& clipboard_;
};

// Formats whose data are not a memory block: bitmaps and palettes, metafiles, and the
// owner-display and private display formats.
bool unsavable(std::uint32_t format) {
  return format == kCFBitmap || format == kCFPalette || format == kCFMetafilePict || format == kCFEnhMetafile ||
         (format >= 128 && format <= 142);
}

bool endsWithLineFeed(std::string_view s) { return !s.empty() && s.back() == '\n'; }

}  // namespace

std::mutex& clipboardLock() {
  static std::mutex mu;
  return mu;
}

std::optional<Error> withClipboardWindow(Clipboard& clipboard, const std::function<std::optional<Error>()>& op) {
  if (!clipboard.CreateWindow()) return fallback();
  auto err = op();
  clipboard.DestroyWindow();
  return err;
}

std::optional<Error> openClipboard(Clipboard& clipboard) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (clipboard.Open()) return std::nullopt;
    clipboard.Pump(20ms);
  }
  return fallback();
}

std::expected<std::vector<savedFormat>, Error> SaveClipboard(Clipboard& clipboard) {
  if (auto err = openClipboard(clipboard)) return std::unexpected(*err);
  openedClipboard closer(clipboard);

  bool dib = clipboard.Available(kCFDIB) || clipboard.Available(kCFDIBV5);
  std::vector<savedFormat> saved;
  std::size_t total = 0;
  for (std::uint32_t format : clipboard.Formats()) {
    // The system makes the bitmap and its palette from the device-independent form again.
    if (dib && (format == kCFBitmap || format == kCFPalette)) continue;
    if (unsavable(format)) return std::unexpected(fallback());
    auto data = clipboard.Data(format);
    if (!data) return std::unexpected(fallback());
    total += data->size();
    if (total > kMaxSavedBytes) return std::unexpected(fallback());
    saved.push_back(savedFormat{format, std::move(*data)});
  }
  return saved;
}

std::optional<Error> setClipboard(Clipboard& clipboard, const std::vector<savedFormat>& formats) {
  if (auto err = openClipboard(clipboard)) return err;
  openedClipboard closer(clipboard);
  clipboard.Empty();
  for (const auto& f : formats) {
    if (!clipboard.SetData(f.format, f.data)) return fallback();
  }
  return std::nullopt;
}

std::string clipboardText(Clipboard& clipboard) {
  if (openClipboard(clipboard)) return {};
  openedClipboard closer(clipboard);
  auto data = clipboard.Data(kCFUnicodeText);
  if (!data || data->size() <= 1) return {};
  std::u16string units;
  units.reserve(data->size() / 2);
  for (std::size_t i = 0; i + 1 < data->size(); i += 2) {
    auto lo = static_cast<unsigned char>((*data)[i]);
    auto hi = static_cast<unsigned char>((*data)[i + 1]);
    auto unit = static_cast<char16_t>(lo | (hi << 8));
    if (unit == 0) break;
    units.push_back(unit);
  }
  return base::FromUTF16(units);
}

savedFormat unicodeFormat(const std::string& text) {
  std::u16string units = base::ToUTF16(text);
  std::string bytes;
  bytes.reserve((units.size() + 1) * 2);
  for (char16_t u : units) {
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  bytes.append(2, '\0');
  return savedFormat{kCFUnicodeText, std::move(bytes)};
}

void clipboardIdle(Clipboard& clipboard, Desktop& desktop) {
  auto start = desktop.Now();
  auto lastHeld = start;
  for (;;) {
    auto now = desktop.Now();
    if (now - start >= 500ms) return;
    if (clipboard.HeldOpen()) {
      lastHeld = now;
    } else if (now - lastHeld >= 60ms) {
      return;
    }
    clipboard.Pump(5ms);
  }
}

std::optional<Error> waitForReleasedModifiers(Desktop& desktop) {
  static constexpr std::uint16_t modifiers[] = {kVKShift, kVKControl, kVKMenu, kVKLeftWin, kVKRightWin};
  auto anyDown = [&] {
    for (auto vk : modifiers) {
      if (desktop.KeyDown(vk)) return true;
    }
    return false;
  };
  auto deadline = desktop.Now() + 2s;
  while (anyDown()) {
    if (desktop.Now() >= deadline) return Error::Made("error.releaseModifiers");
    desktop.Sleep(30ms);
  }
  return std::nullopt;
}

std::int32_t foregroundPID(Desktop& desktop) {
  WindowHandle window = desktop.ForegroundWindow();
  if (window == 0) return 0;
  return desktop.WindowProcessId(window);
}

std::optional<Error> editorKeys::chord(std::uint16_t key) {
  if (auto err = waitForReleasedModifiers(desktop_)) return err;
  if (foregroundPID(desktop_) != pid_) return Error::Made("error.sourceSelectionChanged");
  const KeyRecord records[] = {
      {kVKControl, 0, 0},
      {key, 0, 0},
      {key, 0, kKeyUp},
      {kVKControl, 0, kKeyUp},
  };
  if (desktop_.SendInput(records) != std::size(records)) return Error::Made("error.clipboardKeyEvent");
  return std::nullopt;
}

std::expected<std::string, Error> editorKeys::copy() {
  Clipboard& clipboard = desktop_.SystemClipboard();
  std::uint32_t before = clipboard.SequenceNumber();
  if (auto err = chord(kVKC)) return std::unexpected(*err);
  auto deadline = desktop_.Now() + 500ms;
  while (clipboard.SequenceNumber() == before) {
    if (desktop_.Now() >= deadline) return std::unexpected(fallback());
    clipboard.Pump(15ms);
  }
  std::string text = clipboardText(clipboard);
  ours = clipboard.SequenceNumber();
  return text;
}

std::optional<Error> editorKeys::selectLine() { return chord(kVKL); }

std::optional<Error> editorKeys::paste(const std::string& text) {
  Clipboard& clipboard = desktop_.SystemClipboard();
  auto set = setClipboard(clipboard, {unicodeFormat(text)});
  // Ours even when the setting failed: the clipboard may have been emptied, and the user's
  // content is put back over whatever it left behind.
  ours = clipboard.SequenceNumber();
  if (set) return set;
  clipboardIdle(clipboard, desktop_);
  if (auto err = chord(kVKV)) return err;
  // Copying once more leaves the clipboard at a number of our own, so that the user's content
  // is put back afterwards.
  (void)copy();
  return std::nullopt;
}

void editorKeys::restore(const std::vector<savedFormat>& saved) {
  Clipboard& clipboard = desktop_.SystemClipboard();
  if (ours == 0 || clipboard.SequenceNumber() != ours) return;
  (void)setClipboard(clipboard, saved);
}

std::expected<Snapshot, Error> ClipboardLine(Desktop& desktop, const std::function<Reading()>& read) {
  std::int32_t pid = foregroundPID(desktop);
  if (pid <= 0 || pid == desktop.CurrentProcessId()) return std::unexpected(fallback());
  std::string app = desktop.ExecutablePath(pid);
  auto selectsLine = hiddenTextEditor(app);
  if (!selectsLine) return std::unexpected(fallback());

  // The normal read comes first, outside the clipboard lock: it waits for the capture worker,
  // which takes the lock itself when it pastes.
  Reading reading = read();
  if (!reading.error) return std::unexpected(fallback());
  if (!reading.error->Is("hint.editor") && !reading.error->Is("error.screenReaderMode")) {
    return std::unexpected(*reading.error);
  }

  std::lock_guard lock(clipboardLock());
  Clipboard& clipboard = desktop.SystemClipboard();
  std::string copied;
  auto err = withClipboardWindow(clipboard, [&]() -> std::optional<Error> {
    auto saved = SaveClipboard(clipboard);
    if (!saved) return saved.error();
    editorKeys keys(desktop, pid);
    auto text = keys.copy();
    keys.restore(*saved);
    if (!text) return text.error();
    copied = std::move(*text);
    return std::nullopt;
  });
  if (err) return std::unexpected(*err);
  if (base::TrimSpace(copied).empty()) return std::unexpected(fallback());

  Snapshot s;
  s.PID = pid;
  s.Identity = std::to_string(pid) + ":clipboard";
  s.App = app;
  s.Text = bounded(copied);
  s.Role = "clipboard";
  s.LineBreaks = true;
  s.Partial = true;
  s.copied = copied;
  // A whole-line copy can be written back only by an editor that selects the line on Ctrl+L.
  s.ReplaceSupported = endsWithLineFeed(copied) ? *selectsLine : true;
  if (WindowHandle window = desktop.ForegroundWindow(); window != 0) {
    if (auto rect = desktop.WindowRect(window)) {
      s.Bounds = DeviceIndependent(desktop, *rect);
      s.BoundsKind = "field";
    }
  }
  return s;
}

std::optional<Error> checkClipboardReplace(const std::string& text, const Snapshot& snapshot) {
  if (snapshot.Role != "clipboard" || snapshot.copied.empty() || !snapshot.ReplaceSupported) {
    return Error::Made("error.selectionWriteUnsupported");
  }
  if (base::TrimSpace(text).empty() || base::CodePoints(text) > kTranslationLimit) {
    return Error::Made("error.translationEmptyLong");
  }
  return std::nullopt;
}

std::optional<Error> ClipboardReplace(Desktop& desktop, const std::string& text, const Snapshot& snapshot) {
  std::lock_guard lock(clipboardLock());
  if (auto err = checkClipboardReplace(text, snapshot)) return err;
  std::int32_t pid = foregroundPID(desktop);
  if (pid != snapshot.PID || desktop.ExecutablePath(pid) != snapshot.App) {
    return Error::Made("error.sourceSelectionChanged");
  }
  Clipboard& clipboard = desktop.SystemClipboard();
  return withClipboardWindow(clipboard, [&]() -> std::optional<Error> {
    auto saved = SaveClipboard(clipboard);
    if (!saved) return saved.error();
    editorKeys keys(desktop, snapshot.PID);
    auto err = pasteOver(keys, snapshot.copied, text);
    keys.restore(*saved);
    return err;
  });
}

std::optional<Error> pasteOver(clipboardEditor& editor, const std::string& copied, const std::string& text) {
  auto fresh = editor.copy();
  if (!fresh) return fresh.error();
  if (*fresh != copied) return Error::Made("error.sourceSelectionChanged");
  if (endsWithLineFeed(copied)) {
    if (auto err = editor.selectLine()) return err;
    auto line = editor.copy();
    if (!line) return line.error();
    if (*line != copied && *line + "\n" != copied && *line + "\r\n" != copied) {
      return Error::Made("error.sourceSelectionChanged");
    }
    fresh = std::move(line);
  }
  return editor.paste(keepBlanks(*fresh, text));
}

}  // namespace quillmere::capture
