#include "translate/languages.hpp"

#include <re2/re2.h>
#include <unicode/locdspnm.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/udata.h>
#include <unicode/unistr.h>
#include <unicode/ures.h>
#include <unicode/uscript.h>
#include <unicode/utypes.h>

#include <array>
#include <memory>

#include "base/text.hpp"
#include "localize/localize.hpp"

namespace quillmere::translate {
namespace {

constexpr std::array<Language, 26> kLanguages = {{
    {"zh-CN", "简体中文", "Simplified Chinese"},
    {"zh-TW", "繁體中文", "Traditional Chinese"},
    {"en", "英语", "English"},
    {"ja", "日语", "Japanese"},
    {"ko", "韩语", "Korean"},
    {"fr", "法语", "French"},
    {"de", "德语", "German"},
    {"es", "西班牙语", "Spanish"},
    {"pt", "葡萄牙语", "Portuguese"},
    {"it", "意大利语", "Italian"},
    {"ru", "俄语", "Russian"},
    {"ar", "阿拉伯语", "Arabic"},
    {"vi", "越南语", "Vietnamese"},
    {"th", "泰语", "Thai"},
    {"nl", "荷兰语", "Dutch"},
    {"pl", "波兰语", "Polish"},
    {"tr", "土耳其语", "Turkish"},
    {"hi", "印地语", "Hindi"},
    {"id", "印尼语", "Indonesian"},
    {"sv", "瑞典语", "Swedish"},
    {"fi", "芬兰语", "Finnish"},
    {"cs", "捷克语", "Czech"},
    {"uk", "乌克兰语", "Ukrainian"},
    {"el", "希腊语", "Greek"},
    {"bn", "孟加拉语", "Bengali"},
    {"ms", "马来语", "Malay"},
}};

// Other ways of naming a language, in lower case.
struct Alias {
  std::string_view text;
  std::string_view code;
};
constexpr Alias kAliases[] = {{"chinese", "zh-CN"}, {"中文", "zh-CN"}, {"zh", "zh-CN"}, {"英文", "en"}};

// The languages the on-device engine has no resources for.
constexpr std::string_view kNotLocal[] = {"cs", "el", "bn"};

// The package of ICU's data that holds the names of languages.
constexpr const char* kLanguageNames = U_ICUDATA_NAME U_TREE_SEPARATOR_STRING "lang";

// Whether ICU holds language names of its own for a display locale (or a parent of it), rather
// than those of the process's default locale.
bool hasNames(const icu::Locale& display) {
  UErrorCode status = U_ZERO_ERROR;
  UResourceBundle* bundle = ures_open(kLanguageNames, display.getName(), &status);
  const bool own = U_SUCCESS(status) && status != U_USING_DEFAULT_WARNING;
  if (bundle != nullptr) ures_close(bundle);
  return own;
}

// The name of a language in a display language, or empty when ICU has none.
std::string displayName(std::string_view code, std::string_view displayLanguage) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale display =
      icu::Locale::forLanguageTag(icu::StringPiece(displayLanguage.data(),
                                                   static_cast<int32_t>(displayLanguage.size())),
                                  status);
  if (U_FAILURE(status) || display.isBogus() || !hasNames(display)) return {};
  const icu::Locale language = icu::Locale::forLanguageTag(
      icu::StringPiece(code.data(), static_cast<int32_t>(code.size())), status);
  if (U_FAILURE(status)) return {};
  // Dialect names give "Simplified Chinese" rather than "Chinese (Simplified)"; without
  // substitution ICU reports a missing name instead of echoing the code.
  UDisplayContext contexts[] = {UDISPCTX_DIALECT_NAMES, UDISPCTX_NO_SUBSTITUTE};
  std::unique_ptr<icu::LocaleDisplayNames> names(
      icu::LocaleDisplayNames::createInstance(display, contexts, 2));
  if (!names) return {};
  icu::UnicodeString name;
  names->localeDisplayName(language, name);
  if (name.isBogus() || name.isEmpty()) return {};
  std::string out;
  name.toUTF8String(out);
  return out;
}

}  // namespace

std::span<const Language> LanguageTable() { return kLanguages; }

bool OfferedLocally(std::string_view code) {
  for (std::string_view c : kNotLocal) {
    if (c == code) return false;
  }
  return true;
}

std::optional<Language> Lookup(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  std::string wanted = base::ToLower(trimmed);
  for (const Alias& alias : kAliases) {
    if (alias.text == wanted) {
      wanted = base::ToLower(alias.code);
      break;
    }
  }
  for (const Language& row : kLanguages) {
    if (base::ToLower(row.Code) == wanted || base::ToLower(row.Name) == wanted) return row;
    if (row.Label == trimmed) return row;
  }
  return std::nullopt;
}

std::expected<std::string, Error> code(std::string_view text) {
  if (auto row = Lookup(text)) return std::string(row->Code);
  // A two- or three-letter language followed by subtags of two to eight letters or digits.
  static const RE2 pattern("[A-Za-z]{2,3}(-[A-Za-z0-9]{2,8})*");
  if (RE2::FullMatch(re2::StringPiece(text.data(), text.size()), pattern)) return std::string(text);
  return std::unexpected(Error::Catalog("error.badLanguageCode"));
}

std::string DisplayLabel(std::string_view text) { return DisplayLabel(text, localize::Current()); }

std::string DisplayLabel(std::string_view text, std::string_view interfaceLanguage) {
  const auto row = Lookup(text);
  if (!row) return std::string(text);
  std::string_view naming = row->Code;
  if (naming == "zh-CN") naming = "zh-Hans";
  if (naming == "zh-TW") naming = "zh-Hant";
  const std::string name = displayName(naming, interfaceLanguage);
  if (name.empty()) return std::string(row->Name);
  return capitalize(name);
}

std::string ShortCode(std::string_view text) {
  if (base::ToLower(base::TrimSpace(text)) == "auto") return localize::T("settings.autoSource");
  const auto row = Lookup(text);
  if (!row) return std::string(text);
  const bool chineseInterface = localize::Current().starts_with("zh");
  if (row->Code == "uk") return "UA";
  if (row->Code == "zh-CN") return chineseInterface ? "中" : "ZH";
  if (row->Code == "zh-TW") return chineseInterface ? "繁" : "ZH-TW";
  std::string badge(row->Code);
  for (char& c : badge) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return badge;
}

std::string capitalize(std::string_view text) {
  if (text.empty()) return {};
  const auto [first, length] = base::DecodeRune(text, 0);
  if (length == 1 && static_cast<unsigned char>(text.front()) >= 0x80) {
    return std::string(text);  // not UTF-8: nothing to upper-case
  }
  icu::UnicodeString upper(static_cast<UChar32>(first));
  upper.toUpper(icu::Locale::getRoot());
  std::string out;
  upper.toUTF8String(out);
  out.append(text.substr(length));
  return out;
}

std::string detectSource(std::string_view text) {
  bool kana = false, hangul = false, thai = false, han = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, n] = base::DecodeRune(text, i);
    i += n;
    const auto cp = static_cast<UChar32>(c);
    UErrorCode status = U_ZERO_ERROR;
    switch (uscript_getScript(cp, &status)) {
      case USCRIPT_HIRAGANA:
      case USCRIPT_KATAKANA: kana = true; continue;
      case USCRIPT_HANGUL: hangul = true; continue;
      case USCRIPT_THAI: thai = true; continue;
      case USCRIPT_HAN: han = true; continue;
      default: break;
    }
    // Any other letter or mark, such as Latin letters or the Japanese prolonged sound mark
    // (script Common), means a language this guess does not cover.
    if ((U_GET_GC_MASK(cp) & (U_GC_L_MASK | U_GC_M_MASK)) != 0) return {};
  }
  if (kana && !hangul && !thai) return "ja";
  if (hangul && !kana && !thai) return "ko";
  if (thai && !kana && !hangul && !han) return "th";
  return {};
}

}  // namespace quillmere::translate
