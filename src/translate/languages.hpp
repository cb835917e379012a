#pragma once

// The languages the interface offers: resolving what the user typed or picked (a code, an English
// name or a Chinese label) to the code sent to services, the labels of menus and badges, and
// recognising a few source languages by their script.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "translate/error.hpp"

namespace quillmere::translate {

// One row of the language table.
struct Language {
  std::string_view Code;   // sent to services: "zh-CN"
  std::string_view Label;  // Simplified Chinese label: "简体中文"
  std::string_view Name;   // English name: "Simplified Chinese"
  friend bool operator==(const Language&, const Language&) = default;
};

// The languages in the order of every language list of the interface.
std::span<const Language> LanguageTable();

// Whether the on-device engine is offered for a language code (all but Czech, Greek and Bengali).
bool OfferedLocally(std::string_view code);

// The row for a code (any letter case), an English name (any letter case), a Chinese label
// (exactly) or one of the aliases "chinese", "中文", "zh" and "英文"; white space around the text
// is ignored.
std::optional<Language> Lookup(std::string_view text);

// The code to send for a language: the row's code when the table knows it, else the text itself
// when it is a well-formed code ("pt-BR"), else "error.badLanguageCode".
std::expected<std::string, Error> code(std::string_view text);

// The language's name in the interface language in effect, with its first character in upper
// case; the English name when no name in that language is available; the text unchanged for a
// language the table does not know.
std::string DisplayLabel(std::string_view text);
// The same in the interface language given (a BCP 47 tag).
std::string DisplayLabel(std::string_view text, std::string_view interfaceLanguage);

// The short badge of a language: "UA", "ZH", "中", "EN"...; the text of "settings.autoSource" for
// "auto"; the text unchanged for a language the table does not know.
std::string ShortCode(std::string_view text);

// The text with its first code point in upper case (which may lengthen it: "ß" gives "SS"), the
// rest as it is.
std::string capitalize(std::string_view text);

// "ja", "ko" or "th" when the text's letters are all of that language's scripts (Han may go with
// kana or Hangul), else empty.
std::string detectSource(std::string_view text);

}  // namespace quillmere::translate
