#pragma once

// The harness of the smoke programs that drive the Windows adapters under Wine
// (scripts/wine-smoke). Each check prints one line; a run has passed only when it ends with
// "smoke: passed", which Finish prints when every check held.

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/windows/wide.hpp"

namespace quillmere::smoke {

inline int& Failures() {
  static int failures = 0;
  return failures;
}

inline void Note(const std::string& text) {
  std::printf("  %s\n", text.c_str());
  std::fflush(stdout);
}

inline bool Check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  std::fflush(stdout);
  if (!ok) ++Failures();
  return ok;
}

// Polls condition every 20 ms until it holds or limit has passed; whether it held.
template <class Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Runs a shell command on the machine that runs Wine (xdotool, say) and waits for it; whether it
// exited with 0. Wine starts the machine's programs but gives no exit code back, so the command
// runs in a small script that writes its exit code to a file beside it.
inline bool RunHost(const std::string& command, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  static int serial = 0;
  const std::string stem = "/tmp/quillmere-smoke-" + std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(++serial);
  const auto windowsPath = [](const std::string& unixPath) {
    std::wstring path = L"Z:" + base::Wide(unixPath);
    for (auto& c : path) {
      if (c == L'/') c = L'\\';
    }
    return path;
  };
  if (FILE* script = _wfopen(windowsPath(stem + ".sh").c_str(), L"wb")) {
    const std::string text = command + "\necho $? > " + stem + ".rc.new && mv " + stem + ".rc.new " + stem + ".rc\n";
    std::fwrite(text.data(), 1, text.size(), script);
    std::fclose(script);
  } else {
    return false;
  }
  std::wstring line = L"Z:\\bin\\sh " + base::Wide(stem + ".sh");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                      &process)) {
    return false;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  std::string code;
  WaitFor(
      [&] {
        FILE* file = _wfopen(windowsPath(stem + ".rc").c_str(), L"rb");
        if (file == nullptr) return false;
        char buffer[16] = {};
        code.assign(buffer, std::fread(buffer, 1, sizeof buffer - 1, file));
        std::fclose(file);
        return true;
      },
      limit);
  DeleteFileW(windowsPath(stem + ".sh").c_str());
  DeleteFileW(windowsPath(stem + ".rc").c_str());
  return code == "0\n";
}

// Starts a Windows program of the prefix (notepad.exe, say); its process, or null.
inline HANDLE Start(const std::wstring& commandLine) {
  std::wstring line = commandLine;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return nullptr;
  }
  WaitForInputIdle(process.hProcess, 10000);
  CloseHandle(process.hThread);
  return process.hProcess;
}

// The first visible top-level window of the process with this class; null when there is none.
inline HWND TopWindowOf(DWORD pid, const wchar_t* className) {
  struct Search {
    DWORD pid;
    const wchar_t* className;
    HWND found;
  } search{pid, className, nullptr};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto& s = *reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        wchar_t name[256] = {};
        GetClassNameW(window, name, 256);
        if (owner == s.pid && IsWindowVisible(window) && std::wstring(name) == s.className) {
          s.found = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

inline int Finish() {
  if (Failures() == 0) {
    std::printf("smoke: passed\n");
  } else {
    std::printf("smoke: %d failed\n", Failures());
  }
  std::fflush(stdout);
  return Failures() == 0 ? 0 : 1;
}

}  // namespace quillmere::smoke
