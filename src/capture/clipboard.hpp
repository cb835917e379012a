#pragma once

// The clipboard route: for editors that do not show their text, copy the current line or
// selection with the editor's own Ctrl+C, and later write the translation back with Ctrl+V,
// keeping the user's clipboard.

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/ports.hpp"
#include "capture/reader.hpp"
#include "capture/snapshot.hpp"

namespace quillmere::capture {

// The one lock of the process's clipboard users.
std::mutex& clipboardLock();

// The most the clipboard may hold for it to be saved and put back.
inline constexpr std::size_t kMaxSavedBytes = 64u * 1024u * 1024u;

// Waits until no modifier key is held down, for at most 2 s.
std::optional<Error> waitForReleasedModifiers(Desktop& desktop);

// The process that owns the foreground window, 0 when there is none.
std::int32_t foregroundPID(Desktop& desktop);

// What the clipboard route does in the editor.
class clipboardEditor {
 public:
  virtual ~clipboardEditor() = default;
  virtual std::expected<std::string, Error> copy() = 0;
  virtual std::optional<Error> paste(const std::string& text) = 0;
  virtual std::optional<Error> selectLine() = 0;
};

// The editor driven by key chords, through one clipboard session. Every chord first checks that
// the editor (pid) still owns the foreground window. ours is the clipboard sequence number that
// our own actions produced (0: none yet); only a clipboard still at that number is restored.
class editorKeys final : public clipboardEditor {
 public:
  editorKeys(Desktop& desktop, ClipboardSession& session, std::int32_t pid)
      : desktop_(desktop), session_(session), pid_(pid) {}

  // Ctrl plus one key.
  std::optional<Error> chord(Key key);
  std::expected<std::string, Error> copy() override;
  std::optional<Error> paste(const std::string& text) override;
  std::optional<Error> selectLine() override;
  // Puts the saved content back unless someone else has changed the clipboard since our last
  // action.
  void restore(const SavedClipboard& saved);

  std::uint64_t ours = 0;

 private:
  Desktop& desktop_;
  ClipboardSession& session_;
  std::int32_t pid_;
};

// The current line or selection of the foreground editor, copied through the clipboard. read is
// the normal read of the focused field (the worker's ReadAllowed without a predicate).
std::expected<Snapshot, Error> ClipboardLine(Desktop& desktop, const std::function<Reading()>& read);
// Whether ClipboardReplace would accept text and snapshot.
std::optional<Error> checkClipboardReplace(const std::string& text, const Snapshot& snapshot);
// Writes text over the copied line or selection of snapshot.
std::optional<Error> ClipboardReplace(Desktop& desktop, const std::string& text, const Snapshot& snapshot);
// Copies again, checks that the copy is still copied (selecting the whole line first for a line
// copy), and pastes text between the copy's leading and trailing blanks.
std::optional<Error> pasteOver(clipboardEditor& editor, const std::string& copied, const std::string& text);

}  // namespace quillmere::capture
