// Launch at login under the user's Run key: registering writes the quoted program path with
// "--background", unregistering removes it, and unregistering twice is no error.

#include "app/open_at_login.hpp"

#include <string>

#include "smoke.hpp"

namespace {

std::wstring runValue() {
  wchar_t data[1024] = {};
  DWORD size = sizeof data;
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", L"Quillmere",
                   RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS) {
    return {};
  }
  return data;
}

}  // namespace

int main() {
  using namespace quillmere;
  smoke::Check(app::RegisterOpenAtLogin(false).has_value(), "unregistering when nothing is registered succeeds");
  smoke::Check(!app::OpenAtLoginRegistered(), "nothing is registered at first");

  smoke::Check(app::RegisterOpenAtLogin(true).has_value(), "registering succeeds");
  smoke::Check(app::OpenAtLoginRegistered(), "the program is registered");
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::wstring want = L"\"" + std::wstring(self) + L"\" --background";
  smoke::Check(runValue() == want, "the Run value is the quoted program path and --background: " +
                                       base::Narrow(runValue()));

  smoke::Check(app::RegisterOpenAtLogin(false).has_value(), "unregistering succeeds");
  smoke::Check(!app::OpenAtLoginRegistered() && runValue().empty(), "the Run value is gone");
  smoke::Check(app::RegisterOpenAtLogin(false).has_value(), "unregistering again succeeds");
  return smoke::Finish();
}
