#pragma once

namespace quillmere::app::ui {

// Sends what the program has asked of the display so far at once (X11: the toolkit would send
// it only when its event loop next waits), so that the desktop can act on it meanwhile.
void FlushDisplay();

}  // namespace quillmere::app::ui
