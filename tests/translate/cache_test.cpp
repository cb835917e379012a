#include "translate/cache.hpp"

#include <gtest/gtest.h>

namespace quillmere::translate {
namespace {

CacheKey Key(int n) {
  CacheKey key;
  key.Provider = "openai";
  key.Text = "text " + std::to_string(n);
  return key;
}

TEST(ResultCache, LeastRecentlyUsedEntryIsEvicted) {
  ClearCache();
  for (int i = 0; i < static_cast<int>(kCacheSize); ++i) cachePut(Key(i), "t" + std::to_string(i));
  EXPECT_EQ(cacheGet(Key(0)), "t0");  // the hit makes the oldest entry the most recent

  cachePut(Key(128), "t128");
  EXPECT_EQ(cacheGet(Key(1)), std::nullopt);
  EXPECT_EQ(cacheGet(Key(0)), "t0");
  EXPECT_EQ(cacheGet(Key(2)), "t2");
  EXPECT_EQ(cacheGet(Key(128)), "t128");

  // Replacing a value refreshes the entry rather than adding one.
  cachePut(Key(3), "new");
  cachePut(Key(129), "t129");
  EXPECT_EQ(cacheGet(Key(3)), "new");
  EXPECT_EQ(cacheGet(Key(4)), std::nullopt);

  ClearCache();
  EXPECT_EQ(cacheGet(Key(0)), std::nullopt);
}

TEST(ResultCache, EveryFieldTellsKeysApart) {
  ClearCache();
  const CacheKey base = Key(0);
  cachePut(base, "base");
  for (std::string CacheKey::*field :
       {&CacheKey::Endpoint, &CacheKey::Model, &CacheKey::Target, &CacheKey::Provider,
        &CacheKey::Source, &CacheKey::Glossary, &CacheKey::Text, &CacheKey::Before,
        &CacheKey::Session, &CacheKey::Style, &CacheKey::CustomStyle, &CacheKey::EnglishVariant,
        &CacheKey::JapaneseRegister, &CacheKey::KoreanRegister}) {
    CacheKey other = base;
    other.*field += "x";
    EXPECT_EQ(cacheGet(other), std::nullopt);
  }
  EXPECT_EQ(cacheGet(base), "base");
  ClearCache();
}

}  // namespace
}  // namespace quillmere::translate
