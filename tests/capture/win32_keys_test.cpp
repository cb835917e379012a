// The Windows keyboard's records: typing and chords as SendInput records in one piece of input,
// and the modifiers it waits for, over a small double of the two Windows calls.

#include "capture/win32_keys.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

namespace quillmere::capture {
namespace {

class keyApiDouble final : public Win32KeyApi {
 public:
  std::set<std::uint16_t> held;
  std::size_t limit = 1000;  // the most records one call inserts
  std::vector<std::vector<KeyRecord>> sent;

  bool KeyDown(std::uint16_t virtualKey) override { return held.contains(virtualKey); }
  std::size_t SendInput(std::span<const KeyRecord> records) override {
    sent.emplace_back(records.begin(), records.end());
    return std::min(records.size(), limit);
  }
};

TEST(Win32Keyboard, TypesBackspacesThenUnicodeUnitsInOneInput) {
  keyApiDouble api;
  Win32Keyboard keys(api);
  ASSERT_TRUE(keys.Type(2, "H😀"));
  ASSERT_EQ(api.sent.size(), 1u);
  EXPECT_EQ(api.sent[0], (std::vector<KeyRecord>{
                             {kVKBack, 0, 0},
                             {kVKBack, 0, kKeyUp},
                             {kVKBack, 0, 0},
                             {kVKBack, 0, kKeyUp},
                             {0, u'H', kKeyUnicode},
                             {0, u'H', kKeyUnicode | kKeyUp},
                             {0, 0xD83D, kKeyUnicode},
                             {0, 0xD83D, kKeyUnicode | kKeyUp},
                             {0, 0xDE00, kKeyUnicode},
                             {0, 0xDE00, kKeyUnicode | kKeyUp},
                         }));

  api.limit = 9;  // one record short
  EXPECT_FALSE(keys.Type(2, "H😀"));
}

TEST(Win32Keyboard, ChordsPressInOrderAndReleaseInReverse) {
  keyApiDouble api;
  Win32Keyboard keys(api);
  ASSERT_TRUE(keys.Chord({Key::Control, Key::Shift, Key::U}));
  EXPECT_EQ(api.sent.back(), (std::vector<KeyRecord>{{kVKControl, 0, 0},
                                                     {kVKShift, 0, 0},
                                                     {kVKU, 0, 0},
                                                     {kVKU, 0, kKeyUp},
                                                     {kVKShift, 0, kKeyUp},
                                                     {kVKControl, 0, kKeyUp}}));
  for (auto [key, vk] : {std::pair{Key::A, 0x41}, {Key::C, 0x43}, {Key::L, 0x4C}, {Key::V, 0x56},
                         {Key::Backspace, 0x08}}) {
    EXPECT_EQ(VirtualKey(key), vk);
  }
  api.limit = 3;
  EXPECT_FALSE(keys.Chord({Key::Control, Key::V}));
}

TEST(Win32Keyboard, ModifiersAreShiftCtrlAltAndBothWindowsKeys) {
  keyApiDouble api;
  Win32Keyboard keys(api);
  EXPECT_FALSE(keys.ModifiersHeld());
  for (std::uint16_t vk : {kVKShift, kVKControl, kVKMenu, kVKLeftWin, kVKRightWin}) {
    api.held = {vk};
    EXPECT_TRUE(keys.ModifiersHeld()) << vk;
  }
  api.held = {kVKA, 0x14};  // a letter and Caps Lock
  EXPECT_FALSE(keys.ModifiersHeld());
}

}  // namespace
}  // namespace quillmere::capture
