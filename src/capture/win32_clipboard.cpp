#include "capture/win32_clipboard.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/text.hpp"

namespace quillmere::capture {

using namespace std::chrono_literals;

namespace {

Error fallback() { return Error::Shared("error.clipboardFallback"); }

constexpr int kOpenAttempts = 25;

// Closes the clipboard when the scope ends.
class openedClipboard {
 public:
  explicit openedClipboard(Win32ClipboardApi& api) : api_(api) {}
  ~openedClipboard() { api_.Close(); }
  openedClipboard(const openedClipboard&) = delete;
  openedClipboard& operator=(const openedClipboard&) = delete;

 private:
  Win32ClipboardApi& api_;
};

// Formats whose data are not a memory block: bitmaps and palettes, metafiles, and the
// owner-display and private display formats.
bool unsavable(std::uint32_t format) {
  return format == kCFBitmap || format == kCFPalette || format == kCFMetafilePict || format == kCFEnhMetafile ||
         (format >= 128 && format <= 142);
}

class savedFormats final : public SavedClipboard {
 public:
  explicit savedFormats(std::vector<ClipboardFormat> saved) : formats(std::move(saved)) {}
  std::vector<ClipboardFormat> formats;
};

// One use of the clipboard: the clipboard window lives as long as the session.
class win32Session final : public ClipboardSession {
 public:
  win32Session(Win32ClipboardApi& api, Desktop& clock) : api_(api), clock_(clock) {}
  ~win32Session() override { api_.DestroyWindow(); }
  win32Session(const win32Session&) = delete;
  win32Session& operator=(const win32Session&) = delete;

  Result<std::unique_ptr<SavedClipboard>> Save(std::size_t maxBytes) override {
    auto formats = SaveFormats(api_, maxBytes, clock_);
    if (!formats) return std::unexpected(formats.error());
    return std::make_unique<savedFormats>(std::move(*formats));
  }
  std::optional<Error> Restore(const SavedClipboard& saved) override {
    const auto* formats = dynamic_cast<const savedFormats*>(&saved);
    if (!formats) return fallback();
    return SetFormats(api_, formats->formats);
  }
  std::optional<Error> SetText(std::string_view text) override { return SetPassingText(api_, text); }
  std::string Text() override { return UnicodeText(api_); }
  std::uint64_t Sequence() override { return api_.SequenceNumber(); }
  void WaitIdle() override { WaitClipboardIdle(api_, clock_); }
  void Pump(base::Duration duration) override { api_.Pump(duration); }

 private:
  Win32ClipboardApi& api_;
  Desktop& clock_;
};

}  // namespace

std::optional<Error> OpenClipboard(Win32ClipboardApi& api) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (api.Open()) return std::nullopt;
    api.Pump(20ms);
  }
  return fallback();
}

std::expected<std::vector<ClipboardFormat>, Error> SaveFormats(Win32ClipboardApi& api, std::size_t maxBytes,
                                                               Desktop& clock) {
  const auto deadline = clock.Now() + kClipboardSaveLimit;
  // Owners render delayed formats when asked: a slow one fails the save between two formats.
  auto late = [&] { return clock.Now() > deadline; };
  if (auto err = OpenClipboard(api)) return std::unexpected(*err);
  openedClipboard closer(api);

  const std::vector<std::uint32_t> formats = api.Formats();
  // The marks are looked at before anything else: a secret is not copied at all.
  const std::uint32_t exclude = api.RegisterFormat(kExcludeFromMonitors);
  const std::uint32_t history = api.RegisterFormat(kCanIncludeInHistory);
  auto offered = [&](std::uint32_t format) {
    return format != 0 && std::find(formats.begin(), formats.end(), format) != formats.end();
  };
  if (offered(exclude)) return std::unexpected(Error::Shared("error.clipboardSecret"));
  if (offered(history)) {
    auto value = api.Data(history);
    if (value && value->size() >= 4 && value->substr(0, 4) == std::string(4, '\0')) {
      return std::unexpected(Error::Shared("error.clipboardSecret"));
    }
  }

  bool dib = api.Available(kCFDIB) || api.Available(kCFDIBV5);
  // Which formats to keep, and their sizes, before anything is copied: a clipboard too large to
  // keep costs no copy.
  std::vector<std::uint32_t> kept;
  std::size_t total = 0;
  for (std::uint32_t format : formats) {
    // The system makes the bitmap and its palette from the device-independent form again.
    if (dib && (format == kCFBitmap || format == kCFPalette)) continue;
    if (unsavable(format)) return std::unexpected(fallback());
    auto size = api.Size(format);
    if (!size || *size > maxBytes - total || late()) return std::unexpected(fallback());
    total += *size;
    kept.push_back(format);
  }
  std::vector<ClipboardFormat> saved;
  saved.reserve(kept.size());
  for (std::uint32_t format : kept) {
    auto data = api.Data(format);
    if (!data || late()) return std::unexpected(fallback());
    saved.push_back(ClipboardFormat{format, std::move(*data)});
  }
  return saved;
}

std::optional<Error> SetFormats(Win32ClipboardApi& api, const std::vector<ClipboardFormat>& formats) {
  if (auto err = OpenClipboard(api)) return err;
  openedClipboard closer(api);
  api.Empty();
  for (const auto& f : formats) {
    if (!api.SetData(f.format, f.data)) return fallback();
  }
  return std::nullopt;
}

std::optional<Error> SetPassingText(Win32ClipboardApi& api, std::string_view text) {
  std::vector<ClipboardFormat> formats{UnicodeFormat(text)};
  // Each holds a DWORD of 0: "no" for the two that ask, any data for the first.
  for (std::string_view name : {kExcludeFromMonitors, kCanIncludeInHistory, kCanUploadToCloud}) {
    const std::uint32_t format = api.RegisterFormat(name);
    // Unmarked, the text would stay in the user's clipboard history.
    if (format == 0) return fallback();
    formats.push_back(ClipboardFormat{format, std::string(4, '\0')});
  }
  return SetFormats(api, formats);
}

std::string UnicodeText(Win32ClipboardApi& api) {
  if (OpenClipboard(api)) return {};
  openedClipboard closer(api);
  auto data = api.Data(kCFUnicodeText);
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

ClipboardFormat UnicodeFormat(std::string_view text) {
  std::u16string units = base::ToUTF16(text);
  std::string bytes;
  bytes.reserve((units.size() + 1) * 2);
  for (char16_t u : units) {
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  bytes.append(2, '\0');
  return ClipboardFormat{kCFUnicodeText, std::move(bytes)};
}

void WaitClipboardIdle(Win32ClipboardApi& api, Desktop& clock) {
  auto start = clock.Now();
  auto lastHeld = start;
  for (;;) {
    auto now = clock.Now();
    if (now - start >= 500ms) return;
    if (api.HeldOpen()) {
      lastHeld = now;
    } else if (now - lastHeld >= 60ms) {
      return;
    }
    api.Pump(5ms);
  }
}

Result<std::unique_ptr<ClipboardSession>> Win32Clipboard::Open() {
  if (!api_.CreateWindow()) return std::unexpected(fallback());
  return std::make_unique<win32Session>(api_, clock_);
}

}  // namespace quillmere::capture
