// A model's reply is outside input, and so are the text and the context it goes with: any bytes
// are cleaned up without a crash, and what the clean-up finds is trimmed and not empty. The input
// is the reply, the text and the context, separated by NUL bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "fuzz_input.hpp"
#include "translate/prompt.hpp"

using quillmere::fuzzing::take;
using quillmere::fuzzing::trimmedAndFilled;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmere::translate;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view reply = take(rest);
  const std::string_view text = take(rest);
  const std::string_view before = take(rest);

  if (auto body = fenced(reply); body && !trimmedAndFilled(*body)) std::abort();
  if (auto value = field(reply); value && !trimmedAndFilled(*value)) std::abort();
  const std::string cleaned = unwrap(untag(reply, text, before), text, before);
  (void)dropContext(cleaned, text, before);
  (void)dropContext(reply, text, before);

  // The tags never occur in what they enclose.
  const TagNames tags = tagNames(text, before);
  const std::string haystack =
      quillmere::base::ToLower(std::string(before) + "\n" + std::string(text));
  for (const std::string& name : {tags.context, tags.text}) {
    if (haystack.find("<" + name) != std::string::npos) std::abort();
  }
  if (filled(reply) > lines(reply).size()) std::abort();
  return 0;
}
