#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include "base/windows/wide.hpp"
#include "config/config.hpp"

namespace quillmere::config {

std::expected<std::filesystem::path, Error> UserConfigFolder() {
  wchar_t* folder = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder);
  if (FAILED(hr)) {
    CoTaskMemFree(folder);
    return std::unexpected(Error::Plain(base::HresultText("roaming application data folder: SHGetKnownFolderPath", hr)));
  }
  std::filesystem::path path(folder);
  CoTaskMemFree(folder);
  return path;
}

}  // namespace quillmere::config
