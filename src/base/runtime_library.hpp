#pragma once

// Shared libraries opened when first needed instead of at start: the program's start and its
// memory at idle do not pay for libraries (and what they pull in) that only some actions use.

#include <optional>
#include <string>

namespace quillmere::base {

// A shared library opened by the constructor and kept loaded for the life of the process, whose
// functions are bound to pointers one by one. The first failure is kept: the library could not
// be opened or lacks one of the functions, and then none of the bound pointers is to be used.
class RuntimeLibrary {
 public:
  // file: a name the dynamic loader searches for ("libcurl.so.4"), or a path.
  explicit RuntimeLibrary(std::string file);
  RuntimeLibrary(const RuntimeLibrary&) = delete;
  RuntimeLibrary& operator=(const RuntimeLibrary&) = delete;

  // Sets slot to the library's function of that name, or to null when it cannot be had.
  template <typename Function>
  void Bind(Function*& slot, const char* symbol) {
    // The loader hands out functions as plain addresses; POSIX guarantees the conversion.
    slot = reinterpret_cast<Function*>(find(symbol));
  }

  // Why the library or one of its functions could not be had, as
  // "<file> could not be loaded: <the loader's cause>"; nothing when all went well.
  const std::optional<std::string>& Error() const { return error_; }

 private:
  void* find(const char* symbol);

  std::string file_;
  void* handle_ = nullptr;
  std::optional<std::string> error_;
};

}  // namespace quillmere::base
