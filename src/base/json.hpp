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
// text that may hold a secret never reaches a message. With nlohmann::ordered_json the members
// keep the order they were written in.
template <class Json = nlohmann::json>
std::optional<Json> FirstJSONValue(std::string_view text) {
  Json value;
  nlohmann::detail::json_sax_dom_parser<Json> sax(value, /*allow_exceptions=*/false);
  const bool parsed = Json::sax_parse(text.begin(), text.end(), &sax, Json::input_format_t::json,
                                      /*strict=*/false);
  if (!parsed || sax.is_errored()) return std::nullopt;
  return value;
}

}  // namespace quillmere::base
