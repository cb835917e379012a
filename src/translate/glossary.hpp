#pragma once

// The user's glossary, shared by every provider.
//
// The glossary is free-form text, one "source => target" pair a line; for each request only the
// terms that occur in the text or its context are sent, within the character budget of the
// glossary block of the prompt.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::translate {

// One glossary pair.
struct Term {
  std::string Source;
  std::string Target;
  friend bool operator==(const Term&, const Term&) = default;
};

// The pairs of a glossary, in line order, duplicates kept. A line is cut at the first of the
// separators "=>", "→", a tab and "=" that it contains; blank lines, lines beginning with "#",
// lines without a separator and lines with an empty side are skipped.
std::vector<Term> ParseGlossary(std::string_view glossary);

// Whether needle occurs in haystack as a whole word: an end of the needle that is an ASCII letter,
// digit or "_" must not touch another such byte. Terms that begin and end with other characters
// (Chinese, Japanese, punctuation) match anywhere. False for an empty needle.
bool occurs(std::string_view haystack, std::string_view needle);

// What one term costs in the glossary block: both sides in UTF-16 code units, plus 4 for the
// separator and the line break.
std::size_t entrySize(std::string_view source, std::string_view target);

// The length of the glossary block the prompt can hold, in UTF-16 code units.
inline constexpr std::size_t kGlossaryBudget = 2000;

// The terms to send with a request: those whose source occurs (ignoring letter case) in the
// context or the text, in glossary order; when they do not fit the budget, the longest sources
// are kept first and the cut is logged.
std::vector<Term> relevantTerms(std::string_view glossary, std::string_view text,
                                std::string_view before);

}  // namespace quillmere::translate
