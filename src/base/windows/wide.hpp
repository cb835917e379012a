#pragma once

// UTF-8 text to and from the UTF-16 strings of the Windows API, and the texts of its errors.

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace quillmere::base {

// wchar_t is a UTF-16 code unit on Windows.
inline std::wstring Wide(std::string_view text) {
  const std::u16string units = ToUTF16(text);
  return std::wstring(units.begin(), units.end());
}

inline std::string Narrow(std::wstring_view text) {
  return FromUTF16(std::u16string(text.begin(), text.end()));
}

// "<what> failed: error 5 (Access is denied.)", from a Win32 error code.
inline std::string Win32ErrorText(std::string_view what, DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message;
  if (length > 0 && buffer != nullptr) {
    message = Narrow(std::wstring_view(buffer, length));
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
      message.pop_back();
    }
  }
  if (buffer != nullptr) LocalFree(buffer);
  std::string text = std::string(what) + " failed: error " + std::to_string(code);
  if (!message.empty()) text += " (" + message + ")";
  return text;
}

// "<what> HRESULT 0x80070005", from a COM result.
inline std::string HresultText(std::string_view what, long hr) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "0x%08lX", static_cast<unsigned long>(hr));
  return std::string(what) + " HRESULT " + digits;
}

}  // namespace quillmere::base
