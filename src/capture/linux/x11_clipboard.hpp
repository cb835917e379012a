#pragma once

// The X11 CLIPBOARD selection, read and owned through Xlib, with XFixes telling every change of
// its owner.
//
// Two X connections of our own: one on a thread that owns a hidden window and serves the
// clipboard's content to other programs for as long as we own it (large content in INCR steps),
// and one on which callers ask the current owner for its content, one caller at a time. Every
// request to another program has a time limit; a failure is an error message, never a hang.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::capture::linux_x11 {

// One form the clipboard offered its content in: the target asked for, the type and format
// (8, 16 or 32 bits per item) of the answer, and its items as the protocol carries them (32-bit
// items as four bytes each, in the machine's order).
struct SavedTarget {
  std::string target;
  std::string type;
  int format = 8;
  std::string data;
};

// Everything the clipboard held. Empty when nobody owned it.
struct SavedSelection {
  bool empty = true;
  std::vector<SavedTarget> targets;
};

// Why a save failed. secret: the owner marked its content as a password manager's secret, so
// nothing of it was read but that mark.
struct SaveError {
  std::string message;
  bool secret = false;
};

// Per target asked of the owner, and per step of an INCR transfer.
inline constexpr std::chrono::milliseconds kConversionLimit{500};
// The whole of one reading of the clipboard's text.
inline constexpr std::chrono::milliseconds kTextLimit{1000};
// The most targets of one owner that are saved; an owner offering more is not saved at all.
inline constexpr std::size_t kMaxTargets = 256;

class X11Clipboard {
 public:
  // Connects and starts the serving thread; null with a message in error when it cannot (no
  // display, no XFIXES extension).
  static std::unique_ptr<X11Clipboard> Open(std::string* error);
  // Stops serving. What we own is handed to the clipboard manager when one runs (waiting at most
  // 2 s for it to copy it); without one it is gone from the clipboard.
  ~X11Clipboard();
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  // Asks the owner for the targets it offers, then for each of them (not the ones with side
  // effects or none of their own, such as TIMESTAMP, MULTIPLE, DELETE or SAVE_TARGETS), all
  // within limit. Each answer's size is known before its data is read; more than maxBytes in all
  // fails and keeps nothing. A target the owner refuses is left out, but a save that keeps none
  // fails. More than kMaxTargets different targets fail. Content marked as a password manager's
  // secret fails, marked secret, before any of it is read. No owner saves as empty.
  std::expected<SavedSelection, SaveError> Save(std::size_t maxBytes, std::chrono::milliseconds limit);
  // Puts saved content back: we own the clipboard and serve every saved target; for an empty
  // save we give up the clipboard if we still own it. A save that is not empty yet holds no
  // target is refused.
  std::optional<std::string> Restore(const SavedSelection& saved);
  // Makes text the clipboard's only content (UTF8_STRING, text/plain;charset=utf-8, STRING as
  // Latin-1, TEXT), marked as a password manager marks its secrets, so that clipboard managers
  // keep it out of their history.
  std::optional<std::string> SetText(std::string_view text);
  // The owner's UTF8_STRING, else its STRING read as Latin-1, within kTextLimit; empty when it
  // has neither or takes longer.
  std::string Text();
  // Advances whenever the clipboard's owner changes (including our own taking it). Up to date
  // with the server at the time of the call.
  std::uint64_t Sequence();
  // Waits until our pending transfers to other programs are done, at most kConversionLimit.
  void WaitIdle();
  // Whether we own the clipboard now.
  bool Owned();
  // How many times the program that made window has been given our content in full (a large
  // one at the end of its steps); answers about targets or time stamps do not count. Window 0,
  // or one whose program cannot be told: any program.
  std::uint64_t Served(std::uint64_t window = 0);
  // Waits until Served(window) is above after, at most limit; whether it was.
  bool WaitServed(std::uint64_t window, std::uint64_t after, std::chrono::milliseconds limit);

  class Impl;

 private:
  explicit X11Clipboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmere::capture::linux_x11
