#pragma once

// Pieces the UI Automation, MSAA and console adapters of capture share.

#include <windows.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "capture/ports.hpp"
#include "capture/windows/com.hpp"
#include "capture/windows/uia.hpp"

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

// The time limit of the request being served, shared by everything the service hands out.
struct Limits {
  std::optional<base::TimePoint> deadline;

  std::optional<Error> Expired() const {
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      return Error::Platform("UI Automation: the request's time limit has passed");
    }
    return std::nullopt;
  }
};
using SharedLimits = std::shared_ptr<Limits>;

// An element of UI Automation behind the capture port; null for none.
std::unique_ptr<Element> ElementOf(ComRef<uia::IUIAutomationElement> element, SharedLimits limits);

// The full path of a process's executable; empty when it cannot be had.
std::string ProcessImagePath(DWORD pid);

}  // namespace quillmere::capture::windows
