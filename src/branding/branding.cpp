#include "branding/branding.hpp"

namespace quillmere::branding {

std::string_view DisplayName(std::string_view code) {
  if (code == "zh-Hans" || code == "zh-Hant") return "青岚速写";
  return "Quillmere";
}

}  // namespace quillmere::branding
