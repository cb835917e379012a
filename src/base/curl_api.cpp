#include "base/curl_api.hpp"

#if !defined(_WIN32)
#include "base/runtime_library.hpp"
#endif

namespace quillmere::base {

std::expected<CurlApi, std::string> LoadCurlApi([[maybe_unused]] const char* file) {
  CurlApi api;
#if defined(_WIN32)
#define QUILLMERE_CURL_LINK(member, function) api.member = &::function;
  QUILLMERE_CURL_FUNCTIONS(QUILLMERE_CURL_LINK)
#undef QUILLMERE_CURL_LINK
#else
  RuntimeLibrary library(file);
#define QUILLMERE_CURL_BIND(member, function) library.Bind(api.member, #function);
  QUILLMERE_CURL_FUNCTIONS(QUILLMERE_CURL_BIND)
#undef QUILLMERE_CURL_BIND
  if (library.Error()) return std::unexpected(*library.Error());
#endif
  return api;
}

const std::expected<CurlApi, std::string>& Curl() {
  // A function's static is made once, by the first thread to get here, while any other waits.
  static const std::expected<CurlApi, std::string> loaded = []() -> std::expected<CurlApi, std::string> {
    auto api = LoadCurlApi(kCurlLibrary);
    if (!api) return api;
    if (const CURLcode code = api->global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
      return std::unexpected(std::string(kCurlLibrary) + " could not be initialised: " + api->easy_strerror(code));
    }
    return api;
  }();
  return loaded;
}

}  // namespace quillmere::base
