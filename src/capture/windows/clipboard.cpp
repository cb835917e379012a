#include <windows.h>
// The clipboard port names methods after what they do; the Windows headers' macros of the same
// names would rename them.
#undef CreateWindow

#include "capture/windows/clipboard.hpp"

#include "base/windows/wide.hpp"

#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

namespace quillmere::capture::windows {

namespace {

using namespace std::chrono_literals;

HWND handle(void* window) { return static_cast<HWND>(window); }

// A session with the window it runs on. The shared session is destroyed first, and destroys the
// window through the calls it was given.
class windowSession final : public ClipboardSession {
 public:
  windowSession(std::unique_ptr<ClipboardWindowCalls> calls, std::unique_ptr<ClipboardSession> session)
      : calls_(std::move(calls)), session_(std::move(session)) {}

  Result<std::unique_ptr<SavedClipboard>> Save(std::size_t maxBytes) override { return session_->Save(maxBytes); }
  std::optional<Error> Restore(const SavedClipboard& saved) override { return session_->Restore(saved); }
  std::optional<Error> SetText(std::string_view text) override { return session_->SetText(text); }
  std::string Text() override { return session_->Text(); }
  std::uint64_t Sequence() override { return session_->Sequence(); }
  void WaitIdle() override { session_->WaitIdle(); }
  void Pump(base::Duration duration) override { session_->Pump(duration); }

 private:
  std::unique_ptr<ClipboardWindowCalls> calls_;
  std::unique_ptr<ClipboardSession> session_;
};

}  // namespace

ClipboardWindowCalls::~ClipboardWindowCalls() { DestroyWindow(); }

bool ClipboardWindowCalls::CreateWindow() {
  if (window_ != nullptr) return true;
  // A message-only window of a system class: it is never shown and needs no class of ours.
  HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr),
                                nullptr);
  if (window == nullptr) return false;
  window_ = window;
  return true;
}

void ClipboardWindowCalls::DestroyWindow() {
  if (window_ == nullptr) return;
  ::DestroyWindow(handle(window_));
  window_ = nullptr;
}

bool ClipboardWindowCalls::Open() { return window_ != nullptr && OpenClipboard(handle(window_)) != FALSE; }

void ClipboardWindowCalls::Close() { CloseClipboard(); }

bool ClipboardWindowCalls::Empty() { return EmptyClipboard() != FALSE; }

std::vector<std::uint32_t> ClipboardWindowCalls::Formats() {
  std::vector<std::uint32_t> formats;
  for (UINT format = EnumClipboardFormats(0); format != 0; format = EnumClipboardFormats(format)) {
    formats.push_back(format);
  }
  return formats;
}

bool ClipboardWindowCalls::Available(std::uint32_t format) { return IsClipboardFormatAvailable(format) != FALSE; }

std::optional<std::size_t> ClipboardWindowCalls::Size(std::uint32_t format) {
  HANDLE data = GetClipboardData(format);
  if (data == nullptr) return std::nullopt;
  return GlobalSize(data);
}

std::optional<std::string> ClipboardWindowCalls::Data(std::uint32_t format) {
  HANDLE data = GetClipboardData(format);
  if (data == nullptr) return std::nullopt;
  const SIZE_T size = GlobalSize(data);
  const void* bytes = GlobalLock(data);
  if (bytes == nullptr) return std::nullopt;
  std::string copy(static_cast<const char*>(bytes), size);
  GlobalUnlock(data);
  return copy;
}

bool ClipboardWindowCalls::SetData(std::uint32_t format, std::string_view bytes) {
  // The clipboard takes no empty block: empty data travels as one byte.
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.empty() ? 1 : bytes.size());
  if (block == nullptr) return false;
  if (!bytes.empty()) {
    void* target = GlobalLock(block);
    if (target == nullptr) {
      GlobalFree(block);
      return false;
    }
    std::memcpy(target, bytes.data(), bytes.size());
    GlobalUnlock(block);
  }
  // Once taken, the block belongs to the clipboard.
  if (SetClipboardData(format, block) == nullptr) {
    GlobalFree(block);
    return false;
  }
  return true;
}

std::uint32_t ClipboardWindowCalls::SequenceNumber() { return GetClipboardSequenceNumber(); }

std::uint32_t ClipboardWindowCalls::RegisterFormat(std::string_view name) {
  return RegisterClipboardFormatW(base::Wide(name).c_str());
}

bool ClipboardWindowCalls::HeldOpen() { return GetOpenClipboardWindow() != nullptr; }

void ClipboardWindowCalls::Pump(base::Duration duration) {
  // Messages sent to the thread's windows by other threads (a request to render a format, say)
  // are serviced inside PeekMessageW; posted ones are taken and dropped.
  const auto end = std::chrono::steady_clock::now() + duration;
  for (;;) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE) != FALSE) {
    }
    if (std::chrono::steady_clock::now() >= end) return;
    std::this_thread::sleep_for(5ms);
  }
}

Result<std::unique_ptr<ClipboardSession>> WindowsClipboard::Open() {
  auto calls = std::make_unique<ClipboardWindowCalls>();
  Win32Clipboard clipboard(*calls, clock_);
  auto session = clipboard.Open();
  if (!session) return std::unexpected(session.error());
  return std::make_unique<windowSession>(std::move(calls), std::move(*session));
}

}  // namespace quillmere::capture::windows
