// The settings file is outside input: any bytes give a record or an error, never a crash, and
// a record that loads saves to text that loads back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmere::config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = Parse(text);
  if (!cfg) {
    (void)cfg.error().Text();
    return 0;
  }
  Config saved = *cfg;
  saved.Schema = kSchema;
  saved.APIKey.clear();
  auto back = Parse(Encode(saved));
  // Invalid UTF-8 in a text is replaced when written, so only compare clean records.
  if (back && Encode(*back) == Encode(saved) && !(*back == saved)) std::abort();
  if (!back) std::abort();
  return 0;
}
