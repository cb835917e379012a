#pragma once

// libzip's functions through one table. On Linux the library is opened on the first archive
// written or read (a diagnostics export, an update being staged), so that it and what it pulls
// in (libcrypto, libbz2, ...) are not loaded at start; on Windows the table holds the functions
// the program is linked with.

#include <zip.h>

#include <expected>
#include <string>

namespace quillmere::base {

// The libzip functions the program calls, as (member, function): each member is the function
// of that name without its "zip_" prefix, e.g. zip().fread(...).
#define QUILLMERE_ZIP_FUNCTIONS(F)                    \
  F(open, zip_open)                                   \
  F(open_from_source, zip_open_from_source)           \
  F(close, zip_close)                                 \
  F(discard, zip_discard)                             \
  F(strerror, zip_strerror)                           \
  F(error_init, zip_error_init)                       \
  F(error_init_with_code, zip_error_init_with_code)   \
  F(error_strerror, zip_error_strerror)               \
  F(error_fini, zip_error_fini)                       \
  F(source_buffer, zip_source_buffer)                 \
  F(source_filep_create, zip_source_filep_create)     \
  F(source_free, zip_source_free)                     \
  F(file_add, zip_file_add)                           \
  F(set_file_compression, zip_set_file_compression)   \
  F(get_num_entries, zip_get_num_entries)             \
  F(get_name, zip_get_name)                           \
  F(fopen_index, zip_fopen_index)                     \
  F(fread, zip_fread)                                 \
  F(fclose, zip_fclose)                               \
  F(file_strerror, zip_file_strerror)

struct ZipApi {
#define QUILLMERE_ZIP_MEMBER(member, function) decltype(&::function) member = nullptr;
  QUILLMERE_ZIP_FUNCTIONS(QUILLMERE_ZIP_MEMBER)
#undef QUILLMERE_ZIP_MEMBER
};

// The library file the program opens on Linux.
inline constexpr const char* kZipLibrary = "libzip.so.4";

// The functions of the libzip in file (on Windows, the linked ones; file is not used); or why
// they cannot be had: "<file> could not be loaded: <cause>".
std::expected<ZipApi, std::string> LoadZipApi(const char* file);

// The program's libzip, loaded by the first call from whichever thread; every later call has
// the same answer.
const std::expected<ZipApi, std::string>& Zip();

}  // namespace quillmere::base
