// The glossary is free text from the user: any bytes give terms with two trimmed, non-empty
// sides, and the terms chosen for a request are those that occur, within the budget. The input
// is the glossary, the text and the context, separated by NUL bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "applog/applog.hpp"
#include "base/text.hpp"
#include "fuzz_input.hpp"
#include "translate/glossary.hpp"

namespace {

using quillmere::fuzzing::take;
using quillmere::fuzzing::trimmedAndFilled;

struct Discard final : quillmere::applog::Sink {
  void Write(std::string_view) override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quillmere::applog::SetSink(std::make_shared<Discard>());  // the budget's log line is expected
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmere::translate;
  using quillmere::base::ToLower;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view glossary = take(rest);
  const std::string_view text = take(rest);
  const std::string_view before = take(rest);

  // The terms that occur, as the plain search finds them: the selection for the request must
  // agree, whole when it fits the budget and a part of it that fits otherwise.
  const std::string haystack = ToLower(std::string(before) + "\n" + std::string(text));
  std::vector<Term> occurring;
  std::size_t total = 0;
  for (const Term& term : ParseGlossary(glossary)) {
    if (!trimmedAndFilled(term.Source) || !trimmedAndFilled(term.Target)) std::abort();
    if (!occurs(haystack, ToLower(term.Source))) continue;
    occurring.push_back(term);
    total += entrySize(term.Source, term.Target);
  }
  const std::vector<Term> sent = relevantTerms(glossary, text, before);
  if (total <= kGlossaryBudget + 1) {
    if (sent != occurring) std::abort();
    return 0;
  }
  std::size_t sum = 0;
  for (const Term& term : sent) {
    if (std::find(occurring.begin(), occurring.end(), term) == occurring.end()) std::abort();
    sum += entrySize(term.Source, term.Target);
  }
  if (sum > kGlossaryBudget + 1 || sent.size() >= occurring.size()) std::abort();
  return 0;
}
