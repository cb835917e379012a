#include <windows.h>

#include "capture/windows/keyboard.hpp"

#include <vector>

#include "activity/activity.hpp"

namespace quillmere::capture::windows {

bool SendInputKeys::KeyDown(std::uint16_t virtualKey) {
  // The high bit tells that the key is down now.
  return (static_cast<unsigned short>(GetAsyncKeyState(virtualKey)) & 0x8000U) != 0;
}

std::size_t SendInputKeys::SendInput(std::span<const KeyRecord> records) {
  std::vector<INPUT> inputs(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    INPUT& input = inputs[i];
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = records[i].VK;
    input.ki.wScan = records[i].Scan;
    input.ki.dwFlags = records[i].Flags;
    input.ki.time = 0;
    input.ki.dwExtraInfo = activity::kOwnInput;
  }
  if (inputs.empty()) return 0;
  const UINT sent = ::SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
  return sent;
}

}  // namespace quillmere::capture::windows
