#include "base/json.hpp"

namespace quillmere::base {

std::expected<nlohmann::json, std::string> ParseJSON(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] parse error at ..." tag.
    if (what.starts_with("[json.exception")) {
      if (auto close = what.find("] "); close != std::string::npos) what.erase(0, close + 2);
    }
    return std::unexpected(what);
  }
}

std::optional<nlohmann::json> FirstJSONValue(std::string_view text) {
  nlohmann::json value;
  nlohmann::detail::json_sax_dom_parser<nlohmann::json> sax(value, /*allow_exceptions=*/false);
  const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &sax,
                                                nlohmann::json::input_format_t::json,
                                                /*strict=*/false);
  if (!parsed || sax.is_errored()) return std::nullopt;
  return value;
}

}  // namespace quillmere::base
