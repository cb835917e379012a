#pragma once

#include <chrono>
#include <ctime>

namespace quillmere::base {

// The broken-down local time of a moment, in the user's time zone.
std::tm LocalTime(std::chrono::system_clock::time_point t);

}  // namespace quillmere::base
