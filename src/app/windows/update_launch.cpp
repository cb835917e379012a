#include <windows.h>

#include "app/update_launch.hpp"
#include "base/windows/command_line.hpp"
#include "base/windows/wide.hpp"

namespace quillmere::app {

// The new process inherits no handle of this one, has no console and is a process group of its
// own, so nothing of this process holds it or ends with it. It has no standard streams: what it
// writes to them goes nowhere, as with the null device.
std::expected<void, std::string> StartProgram(const std::filesystem::path& program,
                                              const std::vector<std::string>& args) {
  std::wstring line = base::CommandLine(program.native(), args);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                      DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr,
                      &startup, &process)) {
    return std::unexpected(base::Win32ErrorText(base::Narrow(program.native()) + ": CreateProcessW", GetLastError()));
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return {};
}

}  // namespace quillmere::app
