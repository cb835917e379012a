#include "base/zip_api.hpp"

#if !defined(_WIN32)
#include "base/runtime_library.hpp"
#endif

namespace quillmere::base {

std::expected<ZipApi, std::string> LoadZipApi([[maybe_unused]] const char* file) {
  ZipApi api;
#if defined(_WIN32)
#define QUILLMERE_ZIP_LINK(member, function) api.member = &::function;
  QUILLMERE_ZIP_FUNCTIONS(QUILLMERE_ZIP_LINK)
#undef QUILLMERE_ZIP_LINK
#else
  RuntimeLibrary library(file);
#define QUILLMERE_ZIP_BIND(member, function) library.Bind(api.member, #function);
  QUILLMERE_ZIP_FUNCTIONS(QUILLMERE_ZIP_BIND)
#undef QUILLMERE_ZIP_BIND
  if (library.Error()) return std::unexpected(*library.Error());
#endif
  return api;
}

const std::expected<ZipApi, std::string>& Zip() {
  // A function's static is made once, by the first thread to get here, while any other waits.
  static const std::expected<ZipApi, std::string> loaded = LoadZipApi(kZipLibrary);
  return loaded;
}

}  // namespace quillmere::base
