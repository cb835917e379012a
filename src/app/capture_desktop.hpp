#pragma once

// The desktop that text capture reads and writes on this platform: on Linux, X11 with AT-SPI.

#include <memory>

#include "capture/ports.hpp"

namespace quillmere::app {

// The platform's capture desktop; a platform error when there is none to use (no display).
capture::Result<std::unique_ptr<capture::Desktop>> OpenCaptureDesktop();

}  // namespace quillmere::app
