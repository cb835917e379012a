#pragma once

#include <expected>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quillmere::base {

// Parses one JSON document; a failure carries the parser's description of the fault
// ("syntax error while parsing object - ... at line 3, column 1").
std::expected<nlohmann::json, std::string> ParseJSON(std::string_view text);

// The first JSON value of text; anything after it is ignored. Faults are not described, so a
// text that may hold a secret never reaches a message.
std::optional<nlohmann::json> FirstJSONValue(std::string_view text);

}  // namespace quillmere::base
