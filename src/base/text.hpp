#pragma once

#include <string>
#include <string_view>

namespace quillmere::base {

// The text in double quotes with escapes, for log lines: \" \\ \n \r \t, other control
// characters and bytes that are not UTF-8 as \xNN; printable characters as they are.
std::string Quote(std::string_view text);

}  // namespace quillmere::base
