#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quillmere::base {

// Parses one JSON document; a failure carries the parser's description of the fault
// ("syntax error while parsing object - ... at line 3, column 1").
std::expected<nlohmann::json, std::string> ParseJSON(std::string_view text);

}  // namespace quillmere::base
