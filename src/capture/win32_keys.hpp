#pragma once

// The keyboard on Windows: capture's keystrokes as SendInput records, over a small interface to
// the two Windows calls it needs, so that the records can be checked without a desktop.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "capture/ports.hpp"

namespace quillmere::capture {

// One keyboard record for synthetic input.
struct KeyRecord {
  std::uint16_t VK = 0;
  std::uint16_t Scan = 0;  // with kKeyUnicode: the UTF-16 code unit
  std::uint32_t Flags = 0;
  friend bool operator==(const KeyRecord&, const KeyRecord&) = default;
};
inline constexpr std::uint32_t kKeyUp = 2;
inline constexpr std::uint32_t kKeyUnicode = 4;

inline constexpr std::uint16_t kVKBack = 0x08;
inline constexpr std::uint16_t kVKShift = 0x10;
inline constexpr std::uint16_t kVKControl = 0x11;
inline constexpr std::uint16_t kVKMenu = 0x12;
inline constexpr std::uint16_t kVKLeftWin = 0x5B;
inline constexpr std::uint16_t kVKRightWin = 0x5C;
inline constexpr std::uint16_t kVKA = 0x41;
inline constexpr std::uint16_t kVKC = 0x43;
inline constexpr std::uint16_t kVKL = 0x4C;
inline constexpr std::uint16_t kVKU = 0x55;
inline constexpr std::uint16_t kVKV = 0x56;

// The two Windows calls of the keyboard.
class Win32KeyApi {
 public:
  virtual ~Win32KeyApi() = default;
  // Whether a key is held down now.
  virtual bool KeyDown(std::uint16_t virtualKey) = 0;
  // Sends the records as one piece of input; gives how many were inserted.
  virtual std::size_t SendInput(std::span<const KeyRecord> records) = 0;
};

// The virtual-key code of a key.
std::uint16_t VirtualKey(Key key);

// Backspaces Backspaces down and up, then every UTF-16 code unit of text as a Unicode key down
// and up.
std::vector<KeyRecord> TypingRecords(int backspaces, std::string_view text);

// The keys pressed in order and released in reverse order.
std::vector<KeyRecord> ChordRecords(std::span<const Key> keys);

class Win32Keyboard final : public Keyboard {
 public:
  explicit Win32Keyboard(Win32KeyApi& api) : api_(api) {}
  // Shift, Ctrl, Alt or either Windows key.
  bool ModifiersHeld() override;
  bool Type(int backspaces, std::string_view text) override;
  using Keyboard::Chord;
  bool Chord(std::span<const Key> keys) override;

 private:
  bool send(const std::vector<KeyRecord>& records);
  Win32KeyApi& api_;
};

}  // namespace quillmere::capture
