#pragma once

#include <unicode/uscript.h>

#include <string>
#include <string_view>
#include <utility>

namespace quillmere::base {

// The text in double quotes with escapes, for log lines: \" \\ \n \r \t, other control
// characters and bytes that are not UTF-8 as \xNN; printable characters as they are.
std::string Quote(std::string_view text);

}  // namespace quillmere::base

namespace quillmere::base {

// The text without Unicode white space (as ICU's u_isUWhiteSpace sees it, which includes
// U+00A0 and U+3000) at either end.
std::string_view TrimSpace(std::string_view text);

// The number of code points in UTF-8 text; a byte that is not part of a valid sequence counts one.
std::size_t CodePoints(std::string_view text);

// The first n code points of UTF-8 text (all of it when it has fewer).
std::string_view FirstCodePoints(std::string_view text, std::size_t n);

// The lower-case form: each code point mapped by Unicode's simple lower-case mapping (ASCII
// without a table). Bytes that are not valid UTF-8 are kept as they are.
std::string ToLower(std::string_view text);

// Whether a and b are equal when A–Z count as a–z (header names, JSON keys, file extensions).
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Decodes one code point at s[i]; returns it and its length in bytes. Invalid bytes decode as
// U+FFFD with length 1.
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i);

// Appends the UTF-8 form of a code point.
void AppendRune(std::string& out, char32_t c);

// Characters that only join or vary their neighbours: the object replacement character, the
// zero-width joiner and the variation selectors (Mongolian, standard and supplementary).
bool Joiner(char32_t c);

// Hangul jamo (conjoining, compatibility, extended and half-width), as opposed to precomposed
// syllables.
bool HangulJamo(char32_t c);

// The character's script as ICU gives it, or USCRIPT_INVALID_CODE.
UScriptCode ScriptOf(char32_t c);

// UTF-16 forms, for positions counted in UTF-16 code units. Invalid UTF-8 bytes become U+FFFD;
// a lone surrogate half decodes to U+FFFD.
std::u16string ToUTF16(std::string_view text);
std::string FromUTF16(std::u16string_view text);
// The length of the UTF-16 form (a code point outside the Basic Multilingual Plane counts two).
std::size_t UTF16Length(std::string_view text);

}  // namespace quillmere::base
