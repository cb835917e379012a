// Windows carries out window and tray requests as they are made; only drawing calls are batched
// per thread, and GdiFlush sends those.

#include <windows.h>

#include "app/ui/display_flush.hpp"

namespace quillmere::app::ui {

void FlushDisplay() { GdiFlush(); }

}  // namespace quillmere::app::ui
