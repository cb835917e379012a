#pragma once

// Keystrokes on Windows: the records of win32_keys sent with SendInput, each marked with the
// extra-info word of our own input so that the input hooks leave them out, and the modifier
// state from GetAsyncKeyState.

#include <cstddef>
#include <cstdint>
#include <span>

#include "capture/win32_keys.hpp"

namespace quillmere::capture::windows {

class SendInputKeys final : public Win32KeyApi {
 public:
  bool KeyDown(std::uint16_t virtualKey) override;
  std::size_t SendInput(std::span<const KeyRecord> records) override;
};

}  // namespace quillmere::capture::windows
