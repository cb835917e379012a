#include "localize/localize.hpp"

#include <unicode/localematcher.h>
#include <unicode/locid.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/json.hpp"
#include "fmt/format.h"

namespace quillmere::localize {
namespace {

constexpr std::array<Language, 14> kLanguages{{
    {"en", "English"},
    {"zh-Hans", "简体中文"},
    {"zh-Hant", "繁體中文"},
    {"ja", "日本語"},
    {"ko", "한국어"},
    {"fr", "Français"},
    {"de", "Deutsch"},
    {"es", "Español"},
    {"pt", "Português"},
    {"it", "Italiano"},
    {"ru", "Русский"},
    {"ar", "العربية"},
    {"vi", "Tiếng Việt"},
    {"th", "ไทย"},
}};

constexpr std::size_t kEnglish = 0;

std::atomic<std::size_t> current{kEnglish};

std::expected<Catalog, std::string> parseCatalog(std::string_view name, std::string_view data);

// Each built-in catalog is decoded the first time its language is needed: English (the fallback
// of every lookup) at start, the others only when shown. A catalog that cannot be decoded is a
// fault of the build: the program stops with the message.
const Catalog& builtinCatalog(std::size_t index) {
  static std::array<std::once_flag, kLanguages.size()> once;
  static std::array<Catalog, kLanguages.size()> catalogs;
  std::call_once(once[index], [index] {
    const std::string name = std::string(kLanguages[index].code) + ".json";
    for (const auto& file : BuiltinCatalogFiles()) {
      if (file.name != name) continue;
      auto parsed = parseCatalog(name, file.data);
      if (!parsed) {
        std::fprintf(stderr, "%s\n", parsed.error().c_str());
        std::fflush(stderr);
        std::_Exit(2);
      }
      catalogs[index] = std::move(*parsed);
    }
    if (index == kEnglish && catalogs[index].empty()) {
      std::fprintf(stderr, "localize: the English catalog is empty\n");
      std::fflush(stderr);
      std::_Exit(2);
    }
  });
  return catalogs[index];
}

std::size_t indexOf(std::string_view code) {
  for (std::size_t i = 0; i < kLanguages.size(); ++i) {
    if (kLanguages[i].code == code) return i;
  }
  return kLanguages.size();
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Turns a BCP 47 tag or a POSIX locale name into a parsed locale; nullopt when it is none.
std::optional<icu::Locale> normalize(std::string_view raw) {
  std::string_view tag = trim(raw);
  if (tag.empty() || tag == "C" || tag == "POSIX") return std::nullopt;
  std::string_view modifier;
  if (auto at = tag.find('@'); at != std::string_view::npos) {
    modifier = tag.substr(at + 1);
    tag = tag.substr(0, at);
  }
  if (auto dot = tag.find('.'); dot != std::string_view::npos) tag = tag.substr(0, dot);
  if (tag.empty() || tag == "C" || tag == "POSIX") return std::nullopt;
  std::string norm(tag);
  std::replace(norm.begin(), norm.end(), '_', '-');
  static constexpr std::pair<std::string_view, std::string_view> kScripts[] = {
      {"latin", "Latn"}, {"cyrillic", "Cyrl"}, {"arabic", "Arab"},
      {"devanagari", "Deva"}, {"hebrew", "Hebr"}};
  if (!modifier.empty()) {
    auto mod = lower(modifier);
    for (const auto& [name, script] : kScripts) {
      if (mod == name) {
        auto dash = norm.find('-');
        auto lang = norm.substr(0, dash);
        auto rest = dash == std::string::npos ? std::string() : norm.substr(dash);
        norm = lang + "-" + std::string(script) + rest;
        break;
      }
    }
  }
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale loc = icu::Locale::forLanguageTag(norm, status);
  if (U_FAILURE(status) || loc.isBogus() || std::string_view(loc.getLanguage()).empty()) {
    return std::nullopt;
  }
  return loc;
}

// The CLDR language matcher over the supported codes, accepting only matches of high or exact
// confidence: no farther than en-US is from en-GB, and no default when nothing qualifies.
const icu::LocaleMatcher& languageMatcher() {
  static const std::unique_ptr<icu::LocaleMatcher> matcher = [] {
    UErrorCode status = U_ZERO_ERROR;
    icu::LocaleMatcher::Builder builder;
    for (const auto& lang : kLanguages) {
      builder.addSupportedLocale(icu::Locale::forLanguageTag(lang.code, status));
    }
    builder.setNoDefaultLocale();
    builder.setMaxDistance(icu::Locale::forLanguageTag("en-US", status),
                           icu::Locale::forLanguageTag("en-GB", status));
    auto built = std::make_unique<icu::LocaleMatcher>(builder.build(status));
    if (U_FAILURE(status)) {
      std::fprintf(stderr, "localize: language matcher: %s\n", u_errorName(status));
      std::_Exit(2);
    }
    return built;
  }();
  return *matcher;
}

// A language the catalogs have once, alone or with a country ("fr", "pt-BR", "en_US.UTF-8"), or a
// catalog's exact tag ("zh-Hans"): the matcher gives that language for every one of them, so it is
// answered without loading the matcher's data. Anything else (scripts, variants, extensions,
// Chinese with a country) is left to the matcher.
std::string plainMatch(const icu::Locale& loc) {
  if (*loc.getVariant() != '\0' || std::string_view(loc.getName()).find('@') != std::string_view::npos) return {};
  const std::string_view language = loc.getLanguage();
  const std::string_view script = loc.getScript();
  const std::string_view country = loc.getCountry();
  if (!script.empty()) {
    if (!country.empty()) return {};
    const std::string tag = std::string(language) + "-" + std::string(script);
    return indexOf(tag) < kLanguages.size() ? tag : std::string();
  }
  if (language == "zh" || indexOf(language) == kLanguages.size()) return {};
  if (country.empty()) return std::string(language);
  // The ISO 3166 countries ICU knows (a table in the library, no data to load).
  for (const char* const* known = icu::Locale::getISOCountries(); *known; ++known) {
    if (country == *known) return std::string(language);
  }
  return {};
}

std::string matchIndex(int32_t index) {
  if (index < 0 || static_cast<std::size_t>(index) >= kLanguages.size()) return {};
  return std::string(kLanguages[static_cast<std::size_t>(index)].code);
}

std::expected<Catalog, std::string> parseCatalog(std::string_view name, std::string_view data) {
  auto parsed = base::ParseJSON(data);
  if (!parsed) return std::unexpected(fmt::format("localize: {}: {}", name, parsed.error()));
  const auto& doc = *parsed;
  if (!doc.is_object()) {
    return std::unexpected(fmt::format("localize: {}: not a JSON object", name));
  }
  Catalog catalog;
  for (const auto& [key, value] : doc.items()) {
    if (!value.is_string()) {
      return std::unexpected(
          fmt::format("localize: {}: the value of \"{}\" is not a text", name, key));
    }
    catalog.emplace(key, value.get<std::string>());
  }
  return catalog;
}

}  // namespace

std::span<const Language> Languages() { return kLanguages; }

std::string Error::Text() const { return Localized() ? T(key_) : message_; }

std::expected<Catalogs, std::string> LoadCatalogs(std::span<const base::EmbeddedFile> files) {
  Catalogs out(kLanguages.size());
  for (const auto& file : files) {
    std::string_view name = file.name;
    if (!name.ends_with(".json")) continue;
    auto index = indexOf(name.substr(0, name.size() - 5));
    if (index == kLanguages.size()) {
      return std::unexpected(fmt::format("localize: catalog {} has no supported language", name));
    }
    auto catalog = parseCatalog(name, file.data);
    if (!catalog) return std::unexpected(catalog.error());
    out[index] = std::move(*catalog);
  }
  if (out[kEnglish].empty()) return std::unexpected("localize: the English catalog is empty");
  return out;
}

void Init() { (void)builtinCatalog(kEnglish); }

std::string Current() { return std::string(kLanguages[current.load()].code); }

void SetLocale(std::string_view tag) {
  auto index = indexOf(Canonical(tag));
  current.store(index == kLanguages.size() ? kEnglish : index);
}

std::string Canonical(std::string_view tag) {
  auto loc = normalize(tag);
  if (!loc) return {};
  if (auto plain = plainMatch(*loc); !plain.empty()) return plain;
  UErrorCode status = U_ZERO_ERROR;
  auto result = languageMatcher().getBestMatchResult(*loc, status);
  if (U_FAILURE(status)) return {};
  return matchIndex(result.getSupportedIndex());
}

std::string Resolve(std::span<const std::string> preferred, std::string_view explicitTag) {
  if (auto code = Canonical(explicitTag); !code.empty()) return code;
  // Each preference on its own, in the user's order: the matcher's demotion of later
  // preferences would otherwise push every one after the first past the confidence limit.
  for (const auto& tag : preferred) {
    if (auto code = Canonical(tag); !code.empty()) return code;
  }
  return "en";
}

// Of the interface languages, Arabic alone is written right to left.
bool RightToLeft() { return kLanguages[current.load()].code == "ar"; }

std::string Plain(double d) { return fmt::format("{}", d); }
std::string Plain(float f) { return fmt::format("{}", f); }

std::string_view Text(std::string_view key) {
  const auto& own = builtinCatalog(current.load());
  if (auto it = own.find(key); it != own.end()) return it->second;
  const auto& en = builtinCatalog(kEnglish);
  if (auto it = en.find(key); it != en.end()) return it->second;
  return key;
}

}  // namespace quillmere::localize
