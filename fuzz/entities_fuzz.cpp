// Text from a web service is outside input: decoding its character references never crashes,
// keeps text without "&" as it is, and turns valid UTF-8 into valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "translate/entities.hpp"

namespace {

bool validUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto [c, n] = quillmere::base::DecodeRune(text, i);
    if (c == U'\uFFFD' && n == 1) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string out = quillmere::translate::DecodeReferences(text);
  if (text.find('&') == std::string_view::npos && out != text) std::abort();
  if (validUtf8(text) && !validUtf8(out)) std::abort();
  return 0;
}
