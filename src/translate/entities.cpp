#include "translate/entities.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "base/text.hpp"

namespace quillmere::translate {
namespace {

struct NamedReference {
  std::string_view name;
  std::string_view text;
};

#include "translate/html_entities.inc"

static_assert(std::ranges::is_sorted(kNamedReferences, {}, &NamedReference::name),
              "the named reference table must be sorted by name");

// A name is at most this many characters long, ";" not counted.
constexpr std::size_t kLongestName = 32;

std::string_view lookupName(std::string_view name) {
  const auto* it = std::ranges::lower_bound(kNamedReferences, name, {}, &NamedReference::name);
  if (it != std::end(kNamedReferences) && it->name == name) return it->text;
  return {};
}

// Numbers 0x80 to 0x9F name the characters of those bytes in Windows-1252; the five bytes that
// Windows-1252 leaves undefined stay the control characters of the same number.
constexpr std::array<char32_t, 32> kWindows1252 = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Control characters and non-characters that a numeric reference may not produce.
bool dropped(std::uint32_t n) {
  if ((n >= 0x01 && n <= 0x08) || n == 0x0B || (n >= 0x0E && n <= 0x1F)) return true;
  if (n >= 0x7F && n <= 0x9F) return true;
  if (n >= 0xFDD0 && n <= 0xFDEF) return true;
  return (n & 0xFFFE) == 0xFFFE;
}

void appendNumber(std::string& out, std::uint32_t n) {
  if (n == 0) {
    base::AppendRune(out, 0xFFFD);
  } else if (n >= 0x80 && n <= 0x9F) {
    base::AppendRune(out, kWindows1252[n - 0x80]);
  } else if ((n >= 0xD800 && n <= 0xDFFF) || n > 0x10FFFF) {
    base::AppendRune(out, 0xFFFD);
  } else if (!dropped(n)) {
    base::AppendRune(out, static_cast<char32_t>(n));
  }
}

int digitValue(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (!hex) return -1;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The numeric reference after "&#" at text[i]; returns where it ends, or i when there is none.
std::size_t numeric(std::string_view text, std::size_t i, std::string& out) {
  bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
  std::size_t j = hex ? i + 1 : i;
  std::size_t start = j;
  std::uint32_t n = 0;
  const std::uint32_t base = hex ? 16 : 10;
  for (; j < text.size(); ++j) {
    int d = digitValue(text[j], hex);
    if (d < 0) break;
    // Every number past U+10FFFF gives the same result, so stop growing there.
    if (n <= 0x10FFFF) n = n * base + static_cast<std::uint32_t>(d);
  }
  if (j == start) return i;
  if (j < text.size() && text[j] == ';') ++j;
  appendNumber(out, n);
  return j;
}

bool nameCharacter(char c) {
  return c != '\t' && c != '\n' && c != '\f' && c != ' ' && c != '<' && c != '&' && c != '#' &&
         c != ';';
}

// The named reference after "&" at text[i]; returns where it ends, or i when there is none.
std::size_t named(std::string_view text, std::size_t i, std::string& out) {
  std::size_t j = i;
  std::size_t characters = 0;
  while (j < text.size() && characters < kLongestName && nameCharacter(text[j])) {
    j += base::DecodeRune(text, j).second;
    ++characters;
  }
  if (j == i) return i;
  if (j < text.size() && text[j] == ';') ++j;
  const std::string_view candidate = text.substr(i, j - i);
  if (auto replacement = lookupName(candidate); !replacement.empty()) {
    out += replacement;
    return j;
  }
  // The longest name of two or more bytes the candidate starts with; only the legacy names
  // without ";" can match here. Names are ASCII, so a prefix that cuts a multi-byte character
  // never matches.
  for (std::size_t len = candidate.size() - 1; len >= 2; --len) {
    if (auto replacement = lookupName(candidate.substr(0, len)); !replacement.empty()) {
      out += replacement;
      out += candidate.substr(len);
      return j;
    }
  }
  out += '&';
  out += candidate;
  return j;
}

}  // namespace

std::string DecodeReferences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out += text.substr(i);
      break;
    }
    out += text.substr(i, amp - i);
    const std::size_t next = amp + 1;
    const bool isNumeric = next < text.size() && text[next] == '#';
    const std::size_t from = isNumeric ? next + 1 : next;
    const std::size_t end = isNumeric ? numeric(text, from, out) : named(text, from, out);
    if (end > from) {
      i = end;
    } else {  // not a reference: the "&" stands for itself
      out += '&';
      i = next;
    }
  }
  return out;
}

}  // namespace quillmere::translate
