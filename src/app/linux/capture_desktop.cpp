#include "app/capture_desktop.hpp"

#include "capture/linux/desktop.hpp"

namespace quillmere::app {

capture::Result<std::unique_ptr<capture::Desktop>> OpenCaptureDesktop() {
  auto desktop = capture::linux_x11::LinuxDesktop::Open();
  if (!desktop) return std::unexpected(desktop.error());
  return std::unique_ptr<capture::Desktop>(std::move(*desktop));
}

}  // namespace quillmere::app
