// Language tags come from the settings file and the system: matching any of them never
// crashes and yields a supported code or nothing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "localize/localize.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmere::localize;
  const std::string tag(reinterpret_cast<const char*>(data), size);
  const std::string code = Canonical(tag);
  if (!code.empty()) {
    bool supported = false;
    for (const auto& lang : Languages()) supported |= lang.code == code;
    if (!supported) std::abort();
  }
  const std::vector<std::string> preferred = {tag, tag + "-x"};
  if (Resolve(preferred, tag).empty()) std::abort();
  SetLocale(tag);
  (void)T("settings.summary.on", tag, code, 1);
  (void)RightToLeft();
  return 0;
}
