#include "base/crash.hpp"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>

namespace quillmere::base {
namespace {

std::atomic<int> output{-1};

void writeText(int fd, const char* text) { (void)!::write(fd, text, std::strlen(text)); }

// Only async-signal-safe calls here: write, backtrace_symbols_fd (after a first backtrace call
// made outside the handler), signal, raise.
void report(const char* what) {
  const int fd = output.load();
  if (fd < 0) return;
  writeText(fd, "fatal: ");
  writeText(fd, what);
  writeText(fd, "\n");
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, fd);
}

[[maybe_unused]] void onSignal(int sig) {
  report(sig == SIGSEGV ? "segmentation fault"
         : sig == SIGBUS ? "bus error"
         : sig == SIGFPE ? "arithmetic fault"
         : sig == SIGILL ? "illegal instruction"
                         : "aborted");
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void install() {
  void* warm[1];
  (void)::backtrace(warm, 1);  // loads the unwinder now, not inside the handler
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers report crashes themselves; their handlers stay in place.
#else
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::signal(sig, onSignal);
#endif
  std::set_terminate([] {
    report("uncaught exception");
    std::abort();
  });
}

}  // namespace

void SetCrashOutput(int fd) {
  static std::once_flag once;
  std::call_once(once, install);
  output.store(fd);
}

}  // namespace quillmere::base
