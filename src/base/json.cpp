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

}  // namespace quillmere::base
