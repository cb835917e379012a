#pragma once

// HTML character references in text that a web service returns.

#include <string>
#include <string_view>

namespace quillmere::translate {

// Replaces named (&amp;), decimal (&#39;) and hexadecimal (&#x27;, &#X27;) character references
// with the characters they stand for, by the rules of HTML5 for text: a name without ";" takes
// the longest legacy name it starts with ("&notit;" is "¬it;"), a numeric reference needs no
// ";", zero, surrogates and numbers above U+10FFFF give U+FFFD, 0x80 to 0x9F are read as
// Windows-1252, and the other control and non-character numbers give nothing. Anything that is
// not a reference is kept as it is, including bytes that are not UTF-8.
std::string DecodeReferences(std::string_view text);

}  // namespace quillmere::translate
