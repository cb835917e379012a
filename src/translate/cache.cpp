#include "translate/cache.hpp"

#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>

namespace quillmere::translate {

// The result cache: a list from the most to the least recent entry, and an index into it keyed by
// the entries' own keys.

std::size_t CacheKeyHash::operator()(const CacheKey& key) const noexcept {
  std::size_t seed = 0;
  const std::hash<std::string> hash;
  for (const std::string* field :
       {&key.Endpoint, &key.Model, &key.Target, &key.Provider, &key.Source, &key.Glossary,
        &key.Text, &key.Before, &key.Session, &key.Style, &key.CustomStyle, &key.EnglishVariant,
        &key.JapaneseRegister, &key.KoreanRegister}) {
    seed ^= hash(*field) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  return seed;
}

namespace {

struct cacheEntry {
  CacheKey key;
  std::string translation;
};

using KeyRef = std::reference_wrapper<const CacheKey>;

struct KeyRefHash {
  std::size_t operator()(KeyRef key) const noexcept { return CacheKeyHash{}(key.get()); }
};
struct KeyRefEqual {
  bool operator()(KeyRef a, KeyRef b) const noexcept { return a.get() == b.get(); }
};

struct ResultCache {
  std::mutex mu;
  std::list<cacheEntry> recent;  // front: most recent
  std::unordered_map<KeyRef, std::list<cacheEntry>::iterator, KeyRefHash, KeyRefEqual> index;
};

ResultCache& cache() {
  static ResultCache instance;
  return instance;
}

}  // namespace

std::optional<std::string> cacheGet(const CacheKey& key) {
  ResultCache& c = cache();
  std::lock_guard lock(c.mu);
  auto found = c.index.find(key);
  if (found == c.index.end()) return std::nullopt;
  c.recent.splice(c.recent.begin(), c.recent, found->second);
  return found->second->translation;
}

void cachePut(const CacheKey& key, std::string translation) {
  ResultCache& c = cache();
  std::lock_guard lock(c.mu);
  if (auto found = c.index.find(key); found != c.index.end()) {
    found->second->translation = std::move(translation);
    c.recent.splice(c.recent.begin(), c.recent, found->second);
    return;
  }
  c.recent.push_front(cacheEntry{key, std::move(translation)});
  c.index.emplace(std::cref(c.recent.front().key), c.recent.begin());
  while (c.recent.size() > kCacheSize) {
    c.index.erase(std::cref(c.recent.back().key));
    c.recent.pop_back();
  }
}

void ClearCache() {
  ResultCache& c = cache();
  std::lock_guard lock(c.mu);
  c.index.clear();
  c.recent.clear();
}

}  // namespace quillmere::translate
