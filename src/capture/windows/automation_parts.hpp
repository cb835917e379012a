#pragma once

// Pieces the UI Automation, MSAA and console adapters of capture share.

#include <windows.h>

#include <chrono>
#include <optional>
#include <string>

#include "capture/ports.hpp"
#include "capture/windows/com.hpp"

namespace quillmere::capture::windows {

// The longest string taken from the accessibility service, in UTF-16 code units; a longer one
// counts as empty.
inline constexpr UINT kMaxStringUnits = 100000;

// "UI Automation HRESULT 0x80070005".
inline Error AutomationError(HRESULT hr) { return Error::Platform("UI Automation HRESULT 0x" + HexResult(hr, true)); }

// A string property: empty when it is longer than kMaxStringUnits.
inline std::string BoundedString(const BstrOut& s) {
  return s.Length() > kMaxStringUnits ? std::string() : s.Utf8(s.Length());
}

// The full path of a process's executable; empty when it cannot be had.
std::string ProcessImagePath(DWORD pid);

}  // namespace quillmere::capture::windows
