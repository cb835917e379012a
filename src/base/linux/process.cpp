#include <unistd.h>

#include <system_error>

#include "base/process.hpp"

namespace quillmere::base {

long ProcessID() { return static_cast<long>(::getpid()); }

std::filesystem::path ExecutablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

}  // namespace quillmere::base
