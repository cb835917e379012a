// Launch at login through the user's Run key: a value named after the program whose data is the
// quoted program path and "--background".

#include <windows.h>

#include <string>

#include "app/identity.hpp"
#include "app/open_at_login.hpp"
#include "base/process.hpp"
#include "base/windows/wide.hpp"

namespace quillmere::app {
namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::wstring valueName() { return base::Wide(kAppName); }

localize::Error registryError(std::string_view what, LSTATUS status) {
  return localize::Error::Plain(base::Win32ErrorText(what, static_cast<DWORD>(status)));
}

}  // namespace

bool OpenAtLoginRegistered() {
  DWORD type = 0;
  const LSTATUS status =
      RegGetValueW(HKEY_CURRENT_USER, kRunKey, valueName().c_str(), RRF_RT_REG_SZ, &type, nullptr, nullptr);
  return status == ERROR_SUCCESS;
}

std::expected<void, localize::Error> RegisterOpenAtLogin(bool on) {
  if (!on) {
    const LSTATUS status = RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, valueName().c_str());
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
      return std::unexpected(registryError("RegDeleteKeyValueW", status));
    }
    return {};
  }
  const std::wstring path = base::ExecutablePath().wstring();
  if (path.empty()) return std::unexpected(localize::Error::Plain("the program's own path is unknown"));
  // A path cannot hold a double quote on Windows, so quoting it is enough.
  const std::wstring command = L"\"" + path + L"\" --background";
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                                   nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return std::unexpected(registryError("RegCreateKeyExW", status));
  status = RegSetValueExW(key, valueName().c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                          static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return std::unexpected(registryError("RegSetValueExW", status));
  return {};
}

}  // namespace quillmere::app
