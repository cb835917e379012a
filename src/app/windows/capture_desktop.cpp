#include "app/capture_desktop.hpp"

#include "capture/windows/desktop.hpp"

namespace quillmere::app {

capture::Result<std::unique_ptr<capture::Desktop>> OpenCaptureDesktop() {
  return std::make_unique<capture::windows::WindowsDesktop>();
}

}  // namespace quillmere::app
