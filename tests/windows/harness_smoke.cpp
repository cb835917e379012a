// The harness itself under Wine: a program of the machine runs and its exit code comes back,
// and Notepad starts with a window of its own.

#include "smoke.hpp"

int main() {
  using namespace quillmere;
  smoke::Check(smoke::RunHost("/bin/true"), "a program of the machine runs and succeeds");
  smoke::Check(!smoke::RunHost("/bin/false"), "a failing program of the machine is seen to fail");
  HANDLE notepad = smoke::Start(L"notepad.exe");
  smoke::Check(notepad != nullptr, "notepad starts");
  if (notepad != nullptr) {
    HWND window = nullptr;
    smoke::WaitFor([&] { return (window = smoke::TopWindowOf(GetProcessId(notepad), L"Notepad")) != nullptr; });
    smoke::Check(window != nullptr, "notepad shows its window");
    TerminateProcess(notepad, 0);
    CloseHandle(notepad);
  }
  return smoke::Finish();
}
