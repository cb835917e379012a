#pragma once

// libcurl's functions through one table. On Linux the library is opened on the first HTTP call,
// so that it and the thirty-odd libraries it depends on (TLS, Kerberos, LDAP, ...) are not
// loaded at start; on Windows the table holds the functions the program is linked with.

#include <curl/curl.h>

#include <expected>
#include <string>

namespace quillmere::base {

// The libcurl functions the HTTP client calls, as (member, function): each member is the
// function of that name without its "curl_" prefix, e.g. curl().easy_setopt(...).
#define QUILLMERE_CURL_FUNCTIONS(F)                 \
  F(global_init, curl_global_init)                  \
  F(free, curl_free)                                \
  F(url, curl_url)                                  \
  F(url_set, curl_url_set)                          \
  F(url_get, curl_url_get)                          \
  F(url_strerror, curl_url_strerror)                \
  F(url_cleanup, curl_url_cleanup)                  \
  F(easy_init, curl_easy_init)                      \
  F(easy_reset, curl_easy_reset)                    \
  F(easy_setopt, curl_easy_setopt)                  \
  F(easy_getinfo, curl_easy_getinfo)                \
  F(easy_strerror, curl_easy_strerror)              \
  F(easy_cleanup, curl_easy_cleanup)                \
  F(multi_init, curl_multi_init)                    \
  F(multi_add_handle, curl_multi_add_handle)        \
  F(multi_remove_handle, curl_multi_remove_handle)  \
  F(multi_perform, curl_multi_perform)              \
  F(multi_poll, curl_multi_poll)                    \
  F(multi_wakeup, curl_multi_wakeup)                \
  F(multi_info_read, curl_multi_info_read)          \
  F(multi_strerror, curl_multi_strerror)            \
  F(multi_cleanup, curl_multi_cleanup)              \
  F(slist_append, curl_slist_append)                \
  F(slist_free_all, curl_slist_free_all)

struct CurlApi {
#define QUILLMERE_CURL_MEMBER(member, function) decltype(&::function) member = nullptr;
  QUILLMERE_CURL_FUNCTIONS(QUILLMERE_CURL_MEMBER)
#undef QUILLMERE_CURL_MEMBER
};

// The library file the program opens on Linux.
inline constexpr const char* kCurlLibrary = "libcurl.so.4";

// The functions of the libcurl in file (on Windows, the linked ones; file is not used), not yet
// initialised; or why they cannot be had: "<file> could not be loaded: <cause>".
std::expected<CurlApi, std::string> LoadCurlApi(const char* file);

// The program's libcurl: loaded and given curl_global_init by the first call, from whichever
// thread; every later call has the same answer.
const std::expected<CurlApi, std::string>& Curl();

}  // namespace quillmere::base
