#include "base/text.hpp"

// The text helpers that need no Unicode database: UTF-8 and UTF-16 forms, code points and
// quoting.

#include <algorithm>
#include <cstdio>

namespace quillmere::base {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0.
std::size_t sequenceLength(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n;
  char32_t cp;
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    cp = b & 0x1Fu;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    cp = b & 0x0Fu;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    cp = b & 0x07u;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3Fu);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const std::size_t n = sequenceLength(text, i);
    if (n > 1) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (n == 1 && static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) {
          out += c;
        } else {
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
          out += buf;
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace quillmere::base

namespace quillmere::base {

std::pair<char32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i) {
  const std::size_t n = sequenceLength(s, i);
  if (n == 0) return {U'\uFFFD', 1};
  const auto b = static_cast<unsigned char>(s[i]);
  if (n == 1) return {b, 1};
  char32_t cp = b & (n == 2 ? 0x1Fu : n == 3 ? 0x0Fu : 0x07u);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
  return {cp, n};
}

void AppendRune(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::size_t CodePoints(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) i += DecodeRune(text, i).second;
  return count;
}

std::string_view FirstCodePoints(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < text.size(); ++k) i += DecodeRune(text, i).second;
  return text.substr(0, i);
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// One tight pass: every reading of a field converts its whole text, and long documents are
// common. Never more units than bytes: a four-byte sequence gives two units.
std::u16string ToUTF16(std::string_view text) {
  std::u16string out;
  out.resize_and_overwrite(text.size(), [text](char16_t* buf, std::size_t) {
    // Never more units than bytes: a four-byte sequence gives two units.
    char16_t* o = buf;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    const auto cont = [](unsigned char c) { return (c & 0xC0u) == 0x80u; };
    while (p < end) {
      const unsigned b = *p;
      if (b < 0x80u) {
        *o++ = static_cast<char16_t>(b);
        ++p;
        continue;
      }
      const auto left = static_cast<std::size_t>(end - p);
      if (b >= 0xC2u && b <= 0xDFu && left >= 2 && cont(p[1])) {
        *o++ = static_cast<char16_t>(((b & 0x1Fu) << 6) | (p[1] & 0x3Fu));
        p += 2;
        continue;
      }
      if (b >= 0xE0u && b <= 0xEFu && left >= 3 && cont(p[1]) && cont(p[2])) {
        const unsigned c = ((b & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
        if (c >= 0x800u && (c < 0xD800u || c > 0xDFFFu)) {
          *o++ = static_cast<char16_t>(c);
          p += 3;
          continue;
        }
      }
      if (b >= 0xF0u && b <= 0xF4u && left >= 4 && cont(p[1]) && cont(p[2]) && cont(p[3])) {
        const unsigned c =
            ((b & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
        if (c >= 0x10000u && c <= 0x10FFFFu) {
          *o++ = static_cast<char16_t>(0xD800u + ((c - 0x10000u) >> 10));
          *o++ = static_cast<char16_t>(0xDC00u + ((c - 0x10000u) & 0x3FFu));
          p += 4;
          continue;
        }
      }
      *o++ = u'\uFFFD';
      ++p;
    }
    return static_cast<std::size_t>(o - buf);
  });
  return out;
}

std::string FromUTF16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendRune(out, c);
  }
  return out;
}

std::size_t UTF16Length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto [c, n] = DecodeRune(text, i);
    units += c >= 0x10000 ? 2 : 1;
    i += n;
  }
  return units;
}

bool Joiner(char32_t c) {
  return c == 0xFFFC || c == 0x200D || (c >= 0x180B && c <= 0x180D) || c == 0x180F ||
         (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF);
}

bool HangulJamo(char32_t c) {
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F) || (c >= 0xA960 && c <= 0xA97F) ||
         (c >= 0xD7B0 && c <= 0xD7FF) || (c >= 0xFFA0 && c <= 0xFFDC);
}

}  // namespace quillmere::base
