// The permission text capture needs on Windows: none. UI Automation is open to any program of
// the signed-in user; only applications that run as administrator need Quillmere to run so too.

#include "capture/snapshot.hpp"

namespace quillmere::capture {

Permission CapturePermission() {
  return Permission{.Required = false, .Granted = true, .Detail = localize::T("permission.windows")};
}

std::optional<Error> EnableCapture() { return std::nullopt; }

}  // namespace quillmere::capture
