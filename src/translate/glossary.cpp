#include "translate/glossary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "applog/applog.hpp"
#include "base/text.hpp"

namespace quillmere::translate {
namespace {

// The separators a glossary line may use, in the order they are tried.
constexpr std::string_view kSeparators[] = {"=>", "→", "\t", "="};

bool wordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether a match of needle at a position of haystack counts: an end of the needle that is a
// word byte must not touch another word byte.
bool wholeWordAt(std::string_view haystack, std::string_view needle, std::size_t at) {
  if (wordByte(needle.front()) && at > 0 && wordByte(haystack[at - 1])) return false;
  const std::size_t after = at + needle.size();
  return !(wordByte(needle.back()) && after < haystack.size() && wordByte(haystack[after]));
}

// The same test as occurs, for many needles against one haystack: the positions of the haystack
// are indexed by their first four bytes, so that a needle is compared only where it may start.
// A long glossary against a long Chinese text would otherwise compare almost every needle at
// almost every character, since they share their first byte.
class Haystack {
 public:
  explicit Haystack(std::string_view text) : text_(text) {
    if (text.size() < kKey || text.size() >= std::numeric_limits<std::uint32_t>::max()) return;
    const std::size_t starts = text.size() - kKey + 1;
    while ((std::size_t{1} << bits_) < starts * 2 && bits_ < 24) ++bits_;
    head_.assign(std::size_t{1} << bits_, 0);
    next_.resize(starts);
    for (std::size_t at = 0; at < starts; ++at) {
      std::uint32_t& first = head_[bucket(keyAt(text, at))];
      next_[at] = first;
      first = static_cast<std::uint32_t>(at + 1);
    }
  }

  bool contains(std::string_view needle) const {
    if (needle.size() < kKey || head_.empty()) return occurs(text_, needle);
    const std::uint32_t key = keyAt(needle, 0);
    for (std::uint32_t link = head_[bucket(key)]; link != 0; link = next_[link - 1]) {
      const std::size_t at = link - 1;
      if (keyAt(text_, at) == key && text_.substr(at, needle.size()) == needle &&
          wholeWordAt(text_, needle, at)) {
        return true;
      }
    }
    return false;
  }

 private:
  static constexpr std::size_t kKey = 4;

  static std::uint32_t keyAt(std::string_view s, std::size_t at) {
    std::uint32_t key;
    std::memcpy(&key, s.data() + at, kKey);
    return key;
  }
  std::size_t bucket(std::uint32_t key) const {
    return static_cast<std::size_t>((key * 2654435761u) >> (32 - bits_));
  }

  std::string_view text_;
  unsigned bits_ = 1;
  std::vector<std::uint32_t> head_;  // per bucket: 1 + the last position with a key there, or 0
  std::vector<std::uint32_t> next_;  // per position: 1 + the previous one in its bucket, or 0
};

}  // namespace

std::vector<Term> ParseGlossary(std::string_view glossary) {
  std::vector<Term> terms;
  std::size_t start = 0;
  while (start <= glossary.size()) {
    std::size_t end = glossary.find('\n', start);
    if (end == std::string_view::npos) end = glossary.size();
    const std::string_view line = base::TrimSpace(glossary.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    for (std::string_view sep : kSeparators) {
      const std::size_t at = line.find(sep);
      if (at == std::string_view::npos) continue;
      const std::string_view source = base::TrimSpace(line.substr(0, at));
      const std::string_view target = base::TrimSpace(line.substr(at + sep.size()));
      if (!source.empty() && !target.empty()) {
        terms.push_back(Term{std::string(source), std::string(target)});
      }
      break;
    }
  }
  return terms;
}

bool occurs(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return false;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + 1)) {
    if (wholeWordAt(haystack, needle, at)) return true;
  }
  return false;
}

std::size_t entrySize(std::string_view source, std::string_view target) {
  return base::UTF16Length(source) + base::UTF16Length(target) + 4;
}

std::vector<Term> relevantTerms(std::string_view glossary, std::string_view text,
                                std::string_view before) {
  std::string joined;
  joined.reserve(before.size() + 1 + text.size());
  joined.append(before).append("\n").append(text);
  const std::string lower = base::ToLower(joined);
  const Haystack haystack(lower);

  std::vector<Term> kept;
  std::size_t total = 0;
  for (Term& term : ParseGlossary(glossary)) {
    if (!haystack.contains(base::ToLower(term.Source))) continue;
    total += entrySize(term.Source, term.Target);
    kept.push_back(std::move(term));
  }
  // The block holds one line break fewer than terms, so the sum of the costs may exceed the
  // budget by one.
  if (total <= kGlossaryBudget + 1) return kept;

  // Longest sources first, glossary order among equals; stop at the first term that no longer
  // fits.
  std::vector<std::pair<std::size_t, std::size_t>> order;  // (code points of Source, index)
  order.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) order.emplace_back(base::CodePoints(kept[i].Source), i);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Term> sent;
  std::size_t sum = 0;
  for (const auto& [length, index] : order) {
    Term& term = kept[index];
    sum += entrySize(term.Source, term.Target);
    if (sum > kGlossaryBudget + 1) break;
    sent.push_back(std::move(term));
  }
  applog::Log(fmt::format("glossary: dropped {} of {} terms over the {} character budget",
                          kept.size() - sent.size(), kept.size(), kGlossaryBudget));
  return sent;
}

}  // namespace quillmere::translate
