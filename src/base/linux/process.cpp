#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <system_error>

#include "base/process.hpp"

namespace quillmere::base {

long ProcessID() { return static_cast<long>(::getpid()); }

std::filesystem::path ExecutablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) != 0) continue;
    try {
      return std::max(1, std::stoi(line.substr(8)));
    } catch (const std::exception&) {
      break;
    }
  }
  return 1;
}

}  // namespace quillmere::base
