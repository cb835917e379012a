// Lower case in the Windows cross build, where ICU's case tables are not built: the system's own
// simple case mapping, which agrees with ICU's for the file names and identifiers the adapters
// compare.

#include <windows.h>

#include "base/text.hpp"
#include "base/windows/wide.hpp"

namespace quillmere::base {

std::string ToLower(std::string_view text) {
  std::wstring wide = Wide(text);
  if (!wide.empty()) CharLowerBuffW(wide.data(), static_cast<DWORD>(wide.size()));
  return Narrow(wide);
}

}  // namespace quillmere::base
