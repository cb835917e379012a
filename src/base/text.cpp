#include "base/text.hpp"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

namespace quillmere::base {

namespace {

bool isSpaceAt(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b == ' ' || (b >= '\t' && b <= '\r');
  }
  auto [c, n] = DecodeRune(s, i);
  len = n;
  return n > 1 && u_isUWhiteSpace(static_cast<UChar32>(c));
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  std::size_t start = 0, len = 0;
  while (start < text.size() && isSpaceAt(text, start, len)) start += len;
  // Walk forward to the end of the last code point that is not white space.
  std::size_t end = start;
  for (std::size_t i = start; i < text.size(); i += len) {
    if (!isSpaceAt(text, i, len)) end = i + len;
  }
  return text.substr(start, end - start);
}

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : static_cast<char>(b));
      ++i;
      continue;
    }
    auto [c, n] = DecodeRune(text, i);
    if (n == 1) {
      out.push_back(text[i]);  // an invalid byte stays as it is
    } else {
      AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
    }
    i += n;
  }
  return out;
}

UScriptCode ScriptOf(char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode s = uscript_getScript(static_cast<UChar32>(c), &status);
  return U_SUCCESS(status) ? s : USCRIPT_INVALID_CODE;
}

}  // namespace quillmere::base
