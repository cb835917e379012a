#pragma once

#include <filesystem>

namespace quillmere::base {

// The running process's id.
long ProcessID();

// Full path of the running program file (empty when the system cannot tell).
std::filesystem::path ExecutablePath();

// The number of the process's live threads, at least 1.
int ThreadCount();

}  // namespace quillmere::base
