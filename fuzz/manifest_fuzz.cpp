// The release manifest is outside input: any bytes give a record or an error, never a crash;
// a record that loads writes to text that loads back to the same record, and the asset
// choices never offer an asset without an address and a checksum.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/update.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmere::update;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto release = DecodeRelease(text);
  if (!release) {
    (void)release.error().Text();
    return 0;
  }
  (void)ParseVersion(release->version);
  (void)release->NotesFor("pt-BR");
  for (const char* system : {"windows", "darwin", "linux"}) {
    for (const char* arch : {"amd64", "arm64"}) {
      if (auto a = release->Asset(system, arch); a && !a->Usable()) std::abort();
      if (auto a = release->UpdateAsset(system, arch); a && !a->Usable()) std::abort();
    }
  }
  const std::string written = EncodeRelease(*release);
  auto back = DecodeRelease(written);
  if (!back) std::abort();
  // Invalid UTF-8 is replaced when written, so compare the written forms.
  if (EncodeRelease(*back) != written) std::abort();
  return 0;
}
