// The fatal-error report on Windows: an unhandled structured exception (access violation,
// division by zero, ...), abort() and an uncaught C++ exception write "fatal: <what>" and the
// return addresses of the stack, one "<module>+0x<offset> [0x<address>]" line each, to the file.

#include <windows.h>

#include <io.h>

#include <atomic>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "base/crash.hpp"

namespace quillmere::base {
namespace {

std::atomic<HANDLE> output{INVALID_HANDLE_VALUE};
LPTOP_LEVEL_EXCEPTION_FILTER previousFilter = nullptr;

// No allocation and no C runtime stream below: the heap or the runtime may be what broke.
void writeText(HANDLE file, const char* text) {
  DWORD length = 0;
  while (text[length] != '\0') ++length;
  DWORD written = 0;
  ::WriteFile(file, text, length, &written, nullptr);
}

void hex(char* out, unsigned long long value) {
  char digits[17];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value & 0xf];
    value >>= 4;
  } while (value != 0);
  *out++ = '0';
  *out++ = 'x';
  while (n > 0) *out++ = digits[--n];
  *out = '\0';
}

void writeFrame(HANDLE file, void* address) {
  char line[1024];
  int at = 0;
  const auto put = [&](const char* s) {
    while (*s != '\0' && at < static_cast<int>(sizeof line) - 1) line[at++] = *s++;
  };
  HMODULE module = nullptr;
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         static_cast<LPCWSTR>(address), &module)) {
    wchar_t wide[MAX_PATH];
    const DWORD n = GetModuleFileNameW(module, wide, MAX_PATH);
    char name[3 * MAX_PATH + 1];
    const int bytes = n == 0 ? 0 : WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), name, 3 * MAX_PATH, nullptr, nullptr);
    name[bytes > 0 ? bytes : 0] = '\0';
    put(bytes > 0 ? name : "?");
    char offset[24];
    hex(offset, static_cast<unsigned long long>(static_cast<const char*>(address) - reinterpret_cast<const char*>(module)));
    put("+");
    put(offset);
    put(" ");
  }
  char absolute[24];
  hex(absolute, reinterpret_cast<unsigned long long>(address));
  put("[");
  put(absolute);
  put("]\n");
  line[at] = '\0';
  writeText(file, line);
}

void report(const char* what) {
  const HANDLE file = output.load();
  if (file == INVALID_HANDLE_VALUE) return;
  // The C runtime's append mode is its own, not the handle's: the report goes to the end here.
  LARGE_INTEGER zero{};
  SetFilePointerEx(file, zero, nullptr, FILE_END);
  writeText(file, "fatal: ");
  writeText(file, what);
  writeText(file, "\n");
  void* frames[64];
  const USHORT n = RtlCaptureStackBackTrace(1, 64, frames, nullptr);
  for (USHORT i = 0; i < n; ++i) writeFrame(file, frames[i]);
  FlushFileBuffers(file);
}

const char* describe(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_GUARD_PAGE:
      return "segmentation fault";
    case EXCEPTION_STACK_OVERFLOW:
      return "stack overflow";
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_IN_PAGE_ERROR:
      return "bus error";
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_UNDERFLOW:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_STACK_CHECK:
      return "arithmetic fault";
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
      return "illegal instruction";
    default:
      return nullptr;
  }
}

LONG WINAPI onException(EXCEPTION_POINTERS* info) {
  const DWORD code = info->ExceptionRecord->ExceptionCode;
  if (const char* what = describe(code)) {
    report(what);
  } else {
    char text[40] = "exception ";
    hex(text + 10, code);
    report(text);
  }
  // Windows then ends the process as it would have without us (error reporting included).
  return previousFilter != nullptr ? previousFilter(info) : EXCEPTION_CONTINUE_SEARCH;
}

void onAbort(int) {
  report("aborted");
  std::signal(SIGABRT, SIG_DFL);
  std::raise(SIGABRT);
}

void install() {
  previousFilter = SetUnhandledExceptionFilter(onException);
  std::signal(SIGABRT, onAbort);
  std::set_terminate([] {
    report("uncaught exception");
    std::abort();
  });
}

}  // namespace

void SetCrashOutput(int fd) {
  static std::once_flag once;
  std::call_once(once, install);
  // The C runtime's descriptor is resolved now, outside any crash.
  const std::intptr_t handle = fd < 0 ? -1 : _get_osfhandle(fd);
  output.store(handle == -1 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(handle));
}

}  // namespace quillmere::base
