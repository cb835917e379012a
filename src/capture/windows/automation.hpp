#pragma once

// The accessibility service of capture on Windows: UI Automation for the focused element, the
// legacy accessibility (MSAA) view of windows that UI Automation leaves without one, and the
// screen buffer of console windows as a text pattern.

#include <cstdint>
#include <memory>

#include "capture/ports.hpp"

namespace quillmere::capture {

// Initialises COM (multithreaded apartment) and creates the UI Automation object on the calling
// thread, the capture worker's, which then makes every call until the object is destroyed
// there. Fails with "error.comInit" or "error.uiaInit", each with the HRESULT in hexadecimal.
Result<std::unique_ptr<Automation>> StartWindowsAutomation();

// The legacy accessibility view of a window's client area (role, state and value of the window
// itself); null when the window offers none.
std::unique_ptr<LegacyPattern> MsaaLegacyFromWindow(WindowHandle window);

// The screen buffer of the console that a process is attached to, as text: one line per buffer
// row, the console's cursor as the caret. Reading attaches this process to that console for a
// moment; a process that has a console of its own cannot do that.
Result<std::unique_ptr<TextPattern>> ConsoleTextPattern(std::int32_t pid);

}  // namespace quillmere::capture
