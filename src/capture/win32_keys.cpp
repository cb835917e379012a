#include "capture/win32_keys.hpp"

#include "base/text.hpp"

namespace quillmere::capture {

std::uint16_t VirtualKey(Key key) {
  switch (key) {
    case Key::Control: return kVKControl;
    case Key::Shift: return kVKShift;
    case Key::A: return kVKA;
    case Key::C: return kVKC;
    case Key::L: return kVKL;
    case Key::U: return kVKU;
    case Key::V: return kVKV;
    case Key::Backspace: return kVKBack;
  }
  return 0;
}

std::vector<KeyRecord> TypingRecords(int backspaces, std::string_view text) {
  std::vector<KeyRecord> records;
  for (int i = 0; i < backspaces; ++i) {
    records.push_back(KeyRecord{kVKBack, 0, 0});
    records.push_back(KeyRecord{kVKBack, 0, kKeyUp});
  }
  for (char16_t unit : base::ToUTF16(text)) {
    records.push_back(KeyRecord{0, unit, kKeyUnicode});
    records.push_back(KeyRecord{0, unit, kKeyUnicode | kKeyUp});
  }
  return records;
}

std::vector<KeyRecord> ChordRecords(std::span<const Key> keys) {
  std::vector<KeyRecord> records;
  for (Key key : keys) records.push_back(KeyRecord{VirtualKey(key), 0, 0});
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) records.push_back(KeyRecord{VirtualKey(*it), 0, kKeyUp});
  return records;
}

bool Win32Keyboard::ModifiersHeld() {
  for (std::uint16_t vk : {kVKShift, kVKControl, kVKMenu, kVKLeftWin, kVKRightWin}) {
    if (api_.KeyDown(vk)) return true;
  }
  return false;
}

bool Win32Keyboard::Type(int backspaces, std::string_view text) { return send(TypingRecords(backspaces, text)); }

bool Win32Keyboard::Chord(std::span<const Key> keys) { return send(ChordRecords(keys)); }

bool Win32Keyboard::send(const std::vector<KeyRecord>& records) {
  if (records.empty()) return true;
  return api_.SendInput(records) == records.size();
}

}  // namespace quillmere::capture
