#pragma once

// Starting a program that outlives this one (the relaunch after an update).

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace quillmere::app {

// Starts program with args (after its own path) in a session of its own, its standard streams
// on the null device and none of this process's other files open, and does not wait for it.
std::expected<void, std::string> StartProgram(const std::filesystem::path& program,
                                              const std::vector<std::string>& args);

}  // namespace quillmere::app
