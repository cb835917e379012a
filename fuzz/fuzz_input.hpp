#pragma once

// Small helpers the fuzz targets share for cutting one input into parts.

#include <string>
#include <string_view>

#include "base/text.hpp"

namespace quillmere::fuzzing {

// The next NUL-separated part of the input (all the rest for the last part).
inline std::string_view take(std::string_view& rest) {
  const std::size_t end = rest.find('\0');
  std::string_view part = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return part;
}

// Whether a text is not empty and has no white space at either end.
inline bool trimmedAndFilled(const std::string& s) { return !s.empty() && base::TrimSpace(s) == s; }

}  // namespace quillmere::fuzzing
