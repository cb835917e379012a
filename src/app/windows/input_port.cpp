// The Windows input sensor: the program's own keystrokes carry the extra-info word the hooks
// recognise, so nothing needs telling here.

#include "app/input_port.hpp"

#include "activity/windows/win32_input_port.hpp"

namespace quillmere::app {

std::unique_ptr<activity::Port> OpenInputPort() { return activity::win32::NewWin32InputPort(); }

}  // namespace quillmere::app
