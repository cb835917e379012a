#include "base/runtime_library.hpp"

#include <dlfcn.h>

#include <string>
#include <utility>

namespace quillmere::base {
namespace {

// The loader's text for the last failure on this thread.
std::string loaderCause() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown error";
}

}  // namespace

RuntimeLibrary::RuntimeLibrary(std::string file) : file_(std::move(file)) {
  // Every reference resolved now: a library whose own dependencies lack a function fails here,
  // with a reason, rather than stopping the process at its first call. Local: its names do not
  // stand in for other libraries' names.
  handle_ = ::dlopen(file_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) error_ = file_ + " could not be loaded: " + loaderCause();
}

void* RuntimeLibrary::find(const char* symbol) {
  if (handle_ == nullptr) return nullptr;
  ::dlerror();
  void* address = ::dlsym(handle_, symbol);
  if (address == nullptr && !error_) {  // no function is at address zero
    const char* text = ::dlerror();
    error_ = file_ + " could not be loaded: " + (text != nullptr ? std::string(text) : "no " + std::string(symbol));
  }
  return address;
}

}  // namespace quillmere::base
