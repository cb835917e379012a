// The Windows clipboard rules over the in-memory desktop's clipboard calls: which formats are
// saved and put back, the Unicode text format, the opening attempts and the idle wait.

#include "capture/win32_clipboard.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "capture/clipboard.hpp"
#include "support/memory_desktop.hpp"

namespace quillmere::capture {
namespace {

using namespace std::chrono_literals;
using quillmere::testing::MemoryClipboard;
using quillmere::testing::MemoryDesktop;

using Formats = std::vector<std::pair<std::uint32_t, std::string>>;

std::string errorKey(const std::optional<Error>& e) { return e ? e->key : "none"; }
template <class T>
std::string errorKey(const std::expected<T, Error>& r) {
  return r ? "none" : r.error().key;
}

TEST(ClipboardSave, KeepsMemoryFormatsInOrderAndRefusesTheRest) {
  const std::string big(32 * 1024 * 1024, 'b');
  struct Case {
    const char* name;
    Formats formats;
    std::vector<std::uint32_t> saved;  // empty: the save fails
    int openFailures = 0;
  } cases[] = {
      {"bitmap beside a DIB", {{kCFUnicodeText, "t"}, {kCFDIB, "d"}, {kCFBitmap, "b"}, {0xC0AB, "p"}},
       {kCFUnicodeText, kCFDIB, 0xC0AB}},
      {"palette beside a DIBV5", {{kCFPalette, "p"}, {kCFDIBV5, "d"}}, {kCFDIBV5}},
      {"bitmap alone", {{kCFBitmap, "b"}}, {}},
      {"enhanced metafile", {{kCFUnicodeText, "t"}, {kCFEnhMetafile, "e"}}, {}},
      {"metafile picture", {{kCFMetafilePict, "m"}}, {}},
      {"owner display", {{128, "o"}}, {}},
      {"last private display format", {{142, "o"}}, {}},
      {"first format past them", {{143, "o"}}, {143}},
      {"64 MiB in all", {{0xC001, big}, {0xC002, big}}, {0xC001, 0xC002}},
      {"one byte more", {{0xC001, big}, {0xC002, big + "!"}}, {}},
      {"held open for 24 tries", {{kCFUnicodeText, "t"}}, {kCFUnicodeText}, 24},
      {"held open for 25 tries", {{kCFUnicodeText, "t"}}, {}, 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryDesktop desktop;
    desktop.clipboard.formats = c.formats;
    desktop.clipboard.openFailures = c.openFailures;
    auto saved = SaveFormats(desktop.clipboard, kMaxSavedBytes, desktop);
    EXPECT_FALSE(desktop.clipboard.open);
    if (c.saved.empty()) {
      EXPECT_EQ(errorKey(saved), "error.clipboardFallback");
      continue;
    }
    ASSERT_TRUE(saved);
    std::vector<std::uint32_t> numbers;
    for (const auto& f : *saved) numbers.push_back(f.format);
    EXPECT_EQ(numbers, c.saved);
  }
}

TEST(ClipboardSave, UnreadableFormatFails) {
  MemoryDesktop desktop;
  desktop.clipboard.formats = {{kCFUnicodeText, "t"}, {0xC003, "x"}};
  desktop.clipboard.unreadable = {0xC003};
  EXPECT_EQ(errorKey(SaveFormats(desktop.clipboard, kMaxSavedBytes, desktop)), "error.clipboardFallback");
}

TEST(ClipboardSave, SavedFormatsAndTextRoundTrip) {
  MemoryDesktop desktop;
  auto& cb = desktop.clipboard;
  std::vector<ClipboardFormat> formats{UnicodeFormat("Grüße 😀"), {0xC010, ""}, {kCFDIB, std::string("\0\1", 2)}};
  EXPECT_EQ(formats[0].data, MemoryClipboard::UnicodeBytes("Grüße 😀"));
  ASSERT_EQ(errorKey(SetFormats(cb, formats)), "none");
  EXPECT_EQ(UnicodeText(cb), "Grüße 😀");
  auto saved = SaveFormats(cb, kMaxSavedBytes, desktop);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, formats);

  cb.formats = {{kCFUnicodeText, MemoryClipboard::UnicodeBytes("vor") + MemoryClipboard::UnicodeBytes("nach")}};
  EXPECT_EQ(UnicodeText(cb), "vor");  // cut at the first NUL
  cb.formats = {{kCFUnicodeText, "x"}};
  EXPECT_EQ(UnicodeText(cb), "");
  cb.setFails = true;
  EXPECT_EQ(errorKey(SetFormats(cb, formats)), "error.clipboardFallback");
  EXPECT_FALSE(cb.open);
}

TEST(ClipboardSave, SizesAreCheckedBeforeAnythingIsCopied) {
  MemoryDesktop desktop;
  desktop.clipboard.formats = {{kCFUnicodeText, std::string(8, 't')}, {0xC001, std::string(9, 'x')}};
  int copies = 0;
  desktop.clipboard.hook = [&](std::string_view call) { copies += call == "Data"; };
  EXPECT_EQ(errorKey(SaveFormats(desktop.clipboard, 16, desktop)), "error.clipboardFallback");
  EXPECT_EQ(copies, 0);
  EXPECT_FALSE(desktop.clipboard.open);
  EXPECT_EQ(errorKey(SaveFormats(desktop.clipboard, 17, desktop)), "none");
  EXPECT_EQ(copies, 2);
}

// Content its program marked for no clipboard history or monitor (a password manager's) is not
// copied at all: only the history mark's DWORD is read. "May go to history" is content like any.
TEST(ClipboardSave, SecretsAreNotCopied) {
  const std::string no(4, '\0');
  const std::string yes("\1\0\0\0", 4);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string_view, std::string>> marks;
    std::string error;
  } cases[] = {
      {"kept from monitors", {{kExcludeFromMonitors, ""}}, "error.clipboardSecret"},
      {"kept from history", {{kCanIncludeInHistory, no}}, "error.clipboardSecret"},
      {"kept from the cloud only", {{kCanUploadToCloud, no}}, "none"},
      {"allowed in history", {{kCanIncludeInHistory, yes}}, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryDesktop desktop;
    desktop.clipboard.formats = {{kCFUnicodeText, MemoryClipboard::UnicodeBytes("hunter2")}};
    for (const auto& [name, bytes] : c.marks) {
      desktop.clipboard.formats.emplace_back(desktop.clipboard.RegisterFormat(name), bytes);
    }
    int reads = 0;
    desktop.clipboard.hook = [&](std::string_view call) { reads += call == "Data" || call == "Size"; };
    auto saved = SaveFormats(desktop.clipboard, kMaxSavedBytes, desktop);
    EXPECT_EQ(errorKey(saved), c.error);
    if (c.error != "none") {
      EXPECT_LE(reads, 1);  // the DWORD at most
    }
    EXPECT_FALSE(desktop.clipboard.open);
  }
}

// The whole save has one time limit: an owner that renders its formats slowly fails it there.
TEST(ClipboardSave, AnOwnerThatRendersSlowlyFailsTheSaveAtItsLimit) {
  for (int formats : {3, 8}) {
    MemoryDesktop desktop;
    for (int i = 0; i < formats; ++i) {
      desktop.clipboard.formats.emplace_back(static_cast<std::uint32_t>(0xC001 + i), "rendered on request");
    }
    desktop.clipboard.hook = [&](std::string_view call) {
      if (call == "Data") desktop.Sleep(150ms);
    };
    const auto start = desktop.Now();
    auto saved = SaveFormats(desktop.clipboard, kMaxSavedBytes, desktop);
    EXPECT_EQ(errorKey(saved), formats == 3 ? "none" : "error.clipboardFallback") << formats;
    EXPECT_LE(desktop.Now() - start, kClipboardSaveLimit + 150ms);
  }
}

// What we put on the clipboard for a moment is marked for neither history, monitors nor the
// cloud clipboard.
TEST(ClipboardSession, PassingTextIsKeptOutOfHistory) {
  MemoryDesktop desktop;
  auto session = desktop.SystemClipboard().Open();
  ASSERT_TRUE(session);
  ASSERT_EQ(errorKey((*session)->SetText("a moment only")), "none");
  EXPECT_EQ(desktop.clipboard.Text(), "a moment only");
  const std::string no(4, '\0');
  for (auto name : {kExcludeFromMonitors, kCanIncludeInHistory, kCanUploadToCloud}) {
    EXPECT_EQ(desktop.clipboard.Registered(name), no) << name;
  }
  // Our own passing content is refused like any secret.
  EXPECT_EQ(errorKey((*session)->Save(kMaxSavedBytes)), "error.clipboardSecret");
}

TEST(ClipboardSession, OpensAWindowForItsLifeAndRestoresWhatItSaved) {
  MemoryDesktop desktop;
  desktop.clipboard.formats = {{kCFUnicodeText, MemoryClipboard::UnicodeBytes("user")}, {0xC0AB, "private"}};
  Formats before = desktop.clipboard.formats;
  {
    auto session = desktop.SystemClipboard().Open();
    ASSERT_TRUE(session);
    EXPECT_EQ(desktop.clipboard.windows, 1);
    auto saved = (*session)->Save(kMaxSavedBytes);
    ASSERT_TRUE(saved);
    auto sequence = (*session)->Sequence();
    EXPECT_EQ(errorKey((*session)->SetText("ours")), "none");
    EXPECT_EQ((*session)->Text(), "ours");
    EXPECT_NE((*session)->Sequence(), sequence);
    EXPECT_EQ(errorKey((*session)->Restore(**saved)), "none");
  }
  EXPECT_EQ(desktop.clipboard.formats, before);
  EXPECT_EQ(desktop.clipboard.windows, 0);
  EXPECT_FALSE(desktop.clipboard.open);

  desktop.clipboard.createWindowFails = true;
  EXPECT_EQ(errorKey(desktop.SystemClipboard().Open()), "error.clipboardFallback");
}

TEST(ClipboardIdle, WaitsUntilNobodyHeldItFor60MsAtMost500) {
  struct Case {
    base::Duration heldFor;
    base::Duration waited;
  } cases[] = {{0ms, 60ms}, {100ms, 155ms}, {2s, 500ms}};  // checked every 5 ms
  for (const auto& c : cases) {
    MemoryDesktop desktop;
    desktop.clipboard.HoldOpen(c.heldFor);
    auto start = desktop.Now();
    WaitClipboardIdle(desktop.clipboard, desktop);
    EXPECT_EQ(desktop.Now() - start, c.waited) << (c.heldFor / 1ms);
  }
}

}  // namespace
}  // namespace quillmere::capture
