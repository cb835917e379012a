// The card's window on Windows: the extended styles that keep it from being activated and from
// the taskbar are added to the ones the toolkit gave it, and it is raised into the topmost band.

#include <windows.h>

#include "app/ui/preview_native.hpp"
#include "base/windows/wide.hpp"

namespace quillmere::app::ui {
namespace {

HWND windowOf(std::uintptr_t handle) { return reinterpret_cast<HWND>(handle); }

}  // namespace

std::optional<std::string> ConfigurePreviewWindow(std::uintptr_t handle) {
  const HWND window = windowOf(handle);
  // Both calls answer 0 for a style of 0 as well as for a failure: only the last error tells.
  SetLastError(ERROR_SUCCESS);
  const LONG_PTR style = GetWindowLongPtrW(window, GWL_EXSTYLE);
  if (style == 0 && GetLastError() != ERROR_SUCCESS) {
    return base::Win32ErrorText("GetWindowLongPtrW", GetLastError());
  }
  SetLastError(ERROR_SUCCESS);
  if (SetWindowLongPtrW(window, GWL_EXSTYLE, style | WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW) == 0 &&
      GetLastError() != ERROR_SUCCESS) {
    return base::Win32ErrorText("SetWindowLongPtrW", GetLastError());
  }
  return std::nullopt;
}

void RaisePreviewWindow(std::uintptr_t handle) {
  SetWindowPos(windowOf(handle), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE);
}

}  // namespace quillmere::app::ui
