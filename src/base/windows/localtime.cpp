#include <time.h>

#include "base/localtime.hpp"

namespace quillmere::base {

std::tm LocalTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm out{};
  localtime_s(&out, &secs);
  return out;
}

}  // namespace quillmere::base
