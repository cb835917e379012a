#include "localize/localize.hpp"

namespace quillmere::localize {

std::string Substitute(std::string_view text, std::span<const std::string> args) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '{') {
      std::size_t j = i + 1;
      while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
      if (j > i + 1 && j < text.size() && text[j] == '}') {
        auto digits = text.substr(i + 1, j - i - 1);
        std::size_t n = 0;
        bool fits = digits.size() <= 9;
        if (fits) {
          for (char c : digits) n = n * 10 + static_cast<std::size_t>(c - '0');
        }
        if (fits && n < args.size()) {
          out += args[n];
          i = j + 1;
          continue;
        }
      }
    }
    out += text[i++];
  }
  return out;
}

}  // namespace quillmere::localize
