#pragma once

// The system clipboard on Windows. Each session has a message-only window of its own on the
// thread that opened it; the rules of saving, putting back and waiting are those of
// win32_clipboard, applied to the clipboard calls below.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/ports.hpp"
#include "capture/win32_clipboard.hpp"

namespace quillmere::capture::windows {

// The clipboard calls for one clipboard window, which this object owns. The window and every
// call belong to the thread that made the window.
class ClipboardWindowCalls final : public Win32ClipboardApi {
 public:
  ClipboardWindowCalls() = default;
  ~ClipboardWindowCalls() override;
  ClipboardWindowCalls(const ClipboardWindowCalls&) = delete;
  ClipboardWindowCalls& operator=(const ClipboardWindowCalls&) = delete;

  bool CreateWindow() override;
  void DestroyWindow() override;
  bool Open() override;
  void Close() override;
  bool Empty() override;
  std::vector<std::uint32_t> Formats() override;
  bool Available(std::uint32_t format) override;
  std::optional<std::size_t> Size(std::uint32_t format) override;
  std::optional<std::string> Data(std::uint32_t format) override;
  bool SetData(std::uint32_t format, std::string_view bytes) override;
  std::uint32_t SequenceNumber() override;
  std::uint32_t RegisterFormat(std::string_view name) override;
  bool HeldOpen() override;
  void Pump(base::Duration duration) override;

 private:
  void* window_ = nullptr;  // HWND
};

// The clipboard as capture's port: every Open makes a fresh window on the calling thread, which
// the session destroys when it ends.
class WindowsClipboard final : public Clipboard {
 public:
  explicit WindowsClipboard(Desktop& clock) : clock_(clock) {}
  Result<std::unique_ptr<ClipboardSession>> Open() override;

 private:
  Desktop& clock_;
};

}  // namespace quillmere::capture::windows
