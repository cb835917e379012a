#pragma once

// Launch at login: whether the program is registered to start when the user logs in, and
// registering or unregistering it. The program is then started with "--background". On Linux
// it is an entry in the desktop's autostart folder, on Windows a value under the user's Run key.

#include <expected>

#include "localize/localize.hpp"

namespace quillmere::app {

bool OpenAtLoginRegistered();
std::expected<void, localize::Error> RegisterOpenAtLogin(bool on);

}  // namespace quillmere::app
