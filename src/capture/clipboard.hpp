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

// One saved clipboard format: its number and the bytes of its memory block.
struct savedFormat {
  std::uint32_t format = 0;
  std::string data;
  friend bool operator==(const savedFormat&, const savedFormat&) = default;
};

// The one lock of the process's clipboard users.
std::mutex& clipboardLock();

// Runs op with a fresh clipboard window; "error.clipboardFallback" when none can be created.
std::optional<Error> withClipboardWindow(Clipboard& clipboard, const std::function<std::optional<Error>()>& op);
// Opens the clipboard for the clipboard window, trying 25 times; "error.clipboardFallback" when
// it stays closed.
std::optional<Error> openClipboard(Clipboard& clipboard);
// The clipboard's formats in its order, for putting back later; "error.clipboardFallback" when a
// format is not a memory block, cannot be had, or all of them exceed 64 MiB.
std::expected<std::vector<savedFormat>, Error> SaveClipboard(Clipboard& clipboard);
std::optional<Error> setClipboard(Clipboard& clipboard, const std::vector<savedFormat>& formats);
std::string clipboardText(Clipboard& clipboard);
savedFormat unicodeFormat(const std::string& text);
void clipboardIdle(Clipboard& clipboard, Desktop& desktop);

// Waits until Shift, Ctrl, Alt and both Windows keys are up, for at most 2 s.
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

inline constexpr std::uint16_t kVKC = 0x43;
inline constexpr std::uint16_t kVKL = 0x4C;
inline constexpr std::uint16_t kVKV = 0x56;

// The editor driven by key chords. Every chord first checks that the editor (pid) still owns
// the foreground window. ours is the clipboard sequence number that our own actions produced
// (0: none yet); only a clipboard still at that number is restored.
class editorKeys final : public clipboardEditor {
 public:
  editorKeys(Desktop& desktop, std::int32_t pid) : desktop_(desktop), pid_(pid) {}

  // Ctrl plus one key.
  std::optional<Error> chord(std::uint16_t key);
  std::expected<std::string, Error> copy() override;
  std::optional<Error> paste(const std::string& text) override;
  std::optional<Error> selectLine() override;
  // Puts the saved formats back unless someone else has changed the clipboard since our last
  // action.
  void restore(const std::vector<savedFormat>& saved);

  std::uint32_t ours = 0;

 private:
  Desktop& desktop_;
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
