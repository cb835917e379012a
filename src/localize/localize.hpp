#pragma once

// Interface texts: the built-in catalogs, the current interface language, language matching,
// the lookup T with "{0}"-style placeholders, and the localized error type.

#include <concepts>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/embedded.hpp"

namespace quillmere::localize {

struct Language {
  std::string_view code;  // "zh-Hans"
  std::string_view name;  // "简体中文", the language's own name for itself
};

// The supported interface languages, in table order (matching order and menu order).
std::span<const Language> Languages();

// A localized error: its value is a message key, its text is looked up when it is shown, in the
// language of that moment. Two errors are the same error when their keys are equal. An error
// without a key carries a plain message from the system or a library, shown as it stands.
class Error {
 public:
  explicit Error(std::string key) : key_(std::move(key)) {}
  static Error Plain(std::string message) {
    Error e{std::string()};
    e.message_ = std::move(message);
    return e;
  }

  const std::string& Key() const { return key_; }
  bool Localized() const { return !key_.empty(); }
  std::string Text() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string key_;
  std::string message_;
};

// One catalog per supported language (index as in Languages()); a map from key to text,
// looked up by string_view without a copy of the key.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Catalog = std::unordered_map<std::string, std::string, KeyHash, std::equal_to<>>;
using Catalogs = std::vector<Catalog>;

// Decodes a set of catalog files. The message of a failure is the one the program stops with.
std::expected<Catalogs, std::string> LoadCatalogs(std::span<const base::EmbeddedFile> files);

// The catalogs built into the program.
std::span<const base::EmbeddedFile> BuiltinCatalogFiles();

// Loads the built-in catalogs now. A broken catalog is a fault of the build: the program stops
// with the loading message on standard error.
void Init();

// The current interface language (a supported code), and setting it from a code or tag:
// the language becomes Canonical(tag), or "en" when that is empty.
std::string Current();
void SetLocale(std::string_view tag);

// The supported code that tag matches with high or exact confidence, or empty. Accepts BCP 47
// tags and POSIX locale names ("en_US.UTF-8", "sr_RS@latin").
std::string Canonical(std::string_view tag);

// The explicit tag when it matches; else the first preferred tag that matches; else "en".
std::string Resolve(std::span<const std::string> preferred, std::string_view explicitTag);

// Whether the current language is written right to left.
bool RightToLeft();

// The plain textual form of a lookup argument.
inline std::string Plain(std::string_view s) { return std::string(s); }
inline std::string Plain(const char* s) { return std::string(s); }
inline std::string Plain(const std::string& s) { return s; }
inline std::string Plain(bool b) { return b ? "true" : "false"; }
inline std::string Plain(const Error& e) { return e.Text(); }
std::string Plain(double d);
std::string Plain(float f);
template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>)
std::string Plain(I i) {
  return std::to_string(i);
}

// Replaces every "{n}" whose n indexes args by that argument; other text stays as it is.
std::string Substitute(std::string_view text, std::span<const std::string> args);

// The text of key in the current language, falling back to English, then to the key itself.
std::string_view Text(std::string_view key);

template <class... Args>
std::string T(std::string_view key, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return std::string(Text(key));
  } else {
    const std::string parts[] = {Plain(args)...};
    return Substitute(Text(key), parts);
  }
}

}  // namespace quillmere::localize
