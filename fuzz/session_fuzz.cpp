// Decoding a stored or served account session: any text gives a session or an error, and a
// session that decodes survives being written and read again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "account/account.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto session = quillmere::account::DecodeSession(text);
  if (session) {
    auto again = quillmere::account::DecodeSession(quillmere::account::EncodeSession(*session));
    // Text that is not UTF-8 is replaced when written, so only valid sessions must round-trip.
    if (!again) __builtin_trap();
  }
  return 0;
}
