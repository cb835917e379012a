// Decoding MyMemory's reply: any body gives a translation or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "localize/localize.hpp"
#include "translate/providers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    quillmere::localize::Init();
    return true;
  }();
  (void)ready;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto result = quillmere::translate::decodeMyMemory(body);
  if (result && result->empty()) __builtin_trap();  // an empty translation is always an error
  return 0;
}
