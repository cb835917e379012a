#pragma once

// Access to the pairing key file beyond reading and creating it. Internal to the browser bridge.

#include <expected>
#include <filesystem>
#include <string>

namespace quillmere::browserbridge::keyfile {

// Takes away every access of others than the owner: a file that group or others may read or
// write becomes readable and writable by its owner only. True when its access was changed. A
// failure is returned with the system's text.
std::expected<bool, std::string> KeepToOwner(const std::filesystem::path& path);

}  // namespace quillmere::browserbridge::keyfile
