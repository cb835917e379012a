#pragma once

// The result cache: the last translations of the process, so that a repeated request for the
// same text and settings costs nothing. It lives in memory only and is never written to disk.

#include <cstddef>
#include <optional>
#include <string>

namespace quillmere::translate {

// Everything a translation depends on; two requests with equal keys get the same translation.
struct CacheKey {
  std::string Endpoint, Model, Target, Provider, Source, Glossary, Text, Before, Session, Style,
      CustomStyle, EnglishVariant, JapaneseRegister, KoreanRegister;
  bool operator==(const CacheKey&) const = default;
};

struct CacheKeyHash {
  std::size_t operator()(const CacheKey& key) const noexcept;
};

// The number of translations the process remembers.
inline constexpr std::size_t kCacheSize = 128;

// The remembered translation for a key; a hit makes the entry the most recent.
std::optional<std::string> cacheGet(const CacheKey& key);

// Stores or replaces a translation as the most recent entry, forgetting the least recent one
// beyond kCacheSize.
void cachePut(const CacheKey& key, std::string translation);

// Forgets every translation.
void ClearCache();

}  // namespace quillmere::translate
