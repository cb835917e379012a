#include "capture/clipboard.hpp"

#include <chrono>
#include <string_view>

#include "base/text.hpp"
#include "capture/read_steps.hpp"

namespace quillmere::capture {

using namespace std::chrono_literals;

namespace {

Error fallback() { return Error::Shared("error.clipboardFallback"); }

bool endsWithLineFeed(std::string_view s) { return !s.empty() && s.back() == '\n'; }

}  // namespace

std::mutex& clipboardLock() {
  static std::mutex mu;
  return mu;
}

std::optional<Error> waitForReleasedModifiers(Desktop& desktop) {
  Keyboard& keys = desktop.Keys();
  auto deadline = desktop.Now() + 2s;
  while (keys.ModifiersHeld()) {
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

std::optional<Error> editorKeys::chord(Key key) {
  if (auto err = waitForReleasedModifiers(desktop_)) return err;
  if (foregroundPID(desktop_) != pid_) return Error::Made("error.sourceSelectionChanged");
  if (!desktop_.Keys().Chord({Key::Control, key})) return Error::Made("error.clipboardKeyEvent");
  return std::nullopt;
}

std::expected<std::string, Error> editorKeys::copy() {
  std::uint64_t before = session_.Sequence();
  if (auto err = chord(Key::C)) return std::unexpected(*err);
  auto deadline = desktop_.Now() + 500ms;
  while (session_.Sequence() == before) {
    if (desktop_.Now() >= deadline) return std::unexpected(fallback());
    session_.Pump(15ms);
  }
  std::string text = session_.Text();
  ours = session_.Sequence();
  return text;
}

std::optional<Error> editorKeys::selectLine() { return chord(Key::L); }

std::optional<Error> editorKeys::paste(const std::string& text) {
  auto set = session_.SetText(text);
  // Ours even when the setting failed: the clipboard may have been emptied, and the user's
  // content is put back over whatever it left behind.
  ours = session_.Sequence();
  if (set) return set;
  session_.WaitIdle();
  if (auto err = chord(Key::V)) return err;
  // Copying once more leaves the clipboard at a number of our own, so that the user's content
  // is put back afterwards.
  (void)copy();
  return std::nullopt;
}

void editorKeys::restore(const SavedClipboard& saved) {
  if (ours == 0 || session_.Sequence() != ours) return;
  (void)session_.Restore(saved);
}

std::expected<Snapshot, Error> ClipboardLine(Desktop& desktop, const std::function<Reading()>& read) {
  std::int32_t pid = foregroundPID(desktop);
  if (pid <= 0 || pid == desktop.CurrentProcessId()) return std::unexpected(fallback());
  std::string app = desktop.ExecutablePath(pid);
  auto selectsLine = desktop.HiddenTextEditor(pid, app);
  if (!selectsLine) return std::unexpected(fallback());

  // The normal read comes first, outside the clipboard lock: it waits for the capture worker,
  // which takes the lock itself when it pastes.
  Reading reading = read();
  if (!reading.error) return std::unexpected(fallback());
  if (!reading.error->Is("hint.editor") && !reading.error->Is("error.screenReaderMode")) {
    return std::unexpected(*reading.error);
  }

  std::string copied;
  {
    std::lock_guard lock(clipboardLock());
    auto session = desktop.SystemClipboard().Open();
    if (!session) return std::unexpected(session.error());
    auto saved = (*session)->Save(kMaxSavedBytes);
    if (!saved) return std::unexpected(saved.error());
    editorKeys keys(desktop, **session, pid);
    auto text = keys.copy();
    keys.restore(**saved);
    if (!text) return std::unexpected(text.error());
    copied = std::move(*text);
  }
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
  auto session = desktop.SystemClipboard().Open();
  if (!session) return session.error();
  auto saved = (*session)->Save(kMaxSavedBytes);
  if (!saved) return saved.error();
  editorKeys keys(desktop, **session, snapshot.PID);
  auto err = pasteOver(keys, snapshot.copied, text);
  keys.restore(**saved);
  return err;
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
