// Masking trace text and judging whether a caret line looks finished: any text, no crash; the
// mask keeps the number of code points and the places of spaces and line breaks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "activity/activity.hpp"
#include "base/text.hpp"
#include "trigger/trace.hpp"

namespace {

// The code points of a text, with invalid bytes as U+FFFD.
std::u32string Runes(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    auto [c, n] = quillmere::base::DecodeRune(text, i);
    out.push_back(c);
    i += n;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::u32string before = Runes(text);
  const std::u32string after = Runes(quillmere::trigger::Mask(text));
  if (before.size() != after.size()) __builtin_trap();
  for (std::size_t i = 0; i < before.size(); ++i) {
    const bool kept = before[i] == U' ' || before[i] == U'\n' || before[i] == U'\r';
    if (kept && after[i] != before[i]) __builtin_trap();
  }

  static constexpr std::string_view kLanguages[] = {"", "en", "zh", "ja", "ko", "vi", "hi", "zh_TW", "yue-HK"};
  const auto lang = kLanguages[(flags >> 3) % std::size(kLanguages)];
  (void)quillmere::activity::Final(text, (flags & 1) != 0, lang, (flags >> 1) % 3, (flags & 0x80) != 0);
  return 0;
}
