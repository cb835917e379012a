#pragma once

// The clipboard on Windows: one message-only window per session, formats saved as the bytes of
// their memory blocks and put back in the clipboard's order, text as CF_UNICODETEXT. Written over
// a small interface to the Windows clipboard calls, so that the rules can be checked without a
// desktop.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/ports.hpp"

namespace quillmere::capture {

inline constexpr std::uint32_t kCFBitmap = 2;
inline constexpr std::uint32_t kCFMetafilePict = 3;
inline constexpr std::uint32_t kCFDIB = 8;
inline constexpr std::uint32_t kCFPalette = 9;
inline constexpr std::uint32_t kCFUnicodeText = 13;
inline constexpr std::uint32_t kCFEnhMetafile = 14;
inline constexpr std::uint32_t kCFDIBV5 = 17;

// The Windows clipboard calls, for one thread's clipboard window.
class Win32ClipboardApi {
 public:
  virtual ~Win32ClipboardApi() = default;
  // The window that owns the clipboard while it is open; false when it cannot be created.
  virtual bool CreateWindow() = 0;
  virtual void DestroyWindow() = 0;
  // One attempt to open the clipboard for the window.
  virtual bool Open() = 0;
  virtual void Close() = 0;
  virtual bool Empty() = 0;
  // The formats on offer, in the clipboard's order (while open).
  virtual std::vector<std::uint32_t> Formats() = 0;
  virtual bool Available(std::uint32_t format) = 0;
  // The size of a format's memory block, without copying it; nullopt when it has no handle.
  virtual std::optional<std::size_t> Size(std::uint32_t format) = 0;
  // The bytes of a format's memory block; nullopt when it has no handle or cannot be locked.
  virtual std::optional<std::string> Data(std::uint32_t format) = 0;
  // Puts a format on the clipboard (while open); false when the memory or the clipboard refused.
  virtual bool SetData(std::uint32_t format, std::string_view bytes) = 0;
  virtual std::uint32_t SequenceNumber() = 0;
  // The number of a registered format, registering its name first if needed; 0 when refused.
  virtual std::uint32_t RegisterFormat(std::string_view name) = 0;
  // Whether some window holds the clipboard open now.
  virtual bool HeldOpen() = 0;
  // Services the thread's messages for this long (sent messages to the clipboard window
  // included).
  virtual void Pump(base::Duration duration) = 0;
};

// One saved clipboard format: its number and the bytes of its memory block.
struct ClipboardFormat {
  std::uint32_t format = 0;
  std::string data;
  friend bool operator==(const ClipboardFormat&, const ClipboardFormat&) = default;
};

// Opens the clipboard for the clipboard window, trying 25 times; "error.clipboardFallback" when
// it stays closed.
std::optional<Error> OpenClipboard(Win32ClipboardApi& api);
// The registered formats that keep content out of clipboard history and monitors, documented by
// Microsoft: content with the first, or with the second holding a DWORD of 0, is a secret (a
// password manager's); the last keeps content off the cloud clipboard.
inline constexpr std::string_view kExcludeFromMonitors = "ExcludeClipboardContentFromMonitorProcessing";
inline constexpr std::string_view kCanIncludeInHistory = "CanIncludeInClipboardHistory";
inline constexpr std::string_view kCanUploadToCloud = "CanUploadToCloudClipboard";

// The clipboard's formats in its order, for putting back later, within kClipboardSaveLimit of
// clock. A bitmap or palette beside a device-independent bitmap is left out (the system makes
// them again). "error.clipboardSecret" for content marked as a secret (nothing of it is
// copied); "error.clipboardFallback" when a format is not a memory block, cannot be had, all of
// them exceed maxBytes, or the time runs out. The sizes are checked before anything is copied.
std::expected<std::vector<ClipboardFormat>, Error> SaveFormats(Win32ClipboardApi& api, std::size_t maxBytes,
                                                               Desktop& clock);
// Makes the formats the clipboard's content.
std::optional<Error> SetFormats(Win32ClipboardApi& api, const std::vector<ClipboardFormat>& formats);
// Text as the clipboard's only content, marked with the three formats above so that clipboard
// history, monitors and the cloud clipboard leave it alone.
std::optional<Error> SetPassingText(Win32ClipboardApi& api, std::string_view text);
// The clipboard's CF_UNICODETEXT up to its first NUL; empty without one.
std::string UnicodeText(Win32ClipboardApi& api);
// Text as CF_UNICODETEXT: UTF-16LE with a terminating NUL.
ClipboardFormat UnicodeFormat(std::string_view text);
// Waits until no window has held the clipboard open for 60 ms, for at most 500 ms.
void WaitClipboardIdle(Win32ClipboardApi& api, Desktop& clock);

// The system clipboard over the Windows calls; clock gives the time of the waits.
class Win32Clipboard final : public Clipboard {
 public:
  Win32Clipboard(Win32ClipboardApi& api, Desktop& clock) : api_(api), clock_(clock) {}
  Result<std::unique_ptr<ClipboardSession>> Open() override;

 private:
  Win32ClipboardApi& api_;
  Desktop& clock_;
};

}  // namespace quillmere::capture
