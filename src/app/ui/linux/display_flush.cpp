#include "app/ui/display_flush.hpp"

#include <QGuiApplication>
// Last: Xlib defines short macro names.
#include <X11/Xlib.h>

namespace quillmere::app::ui {

void FlushDisplay() {
  auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11) return;  // another platform plug-in (offscreen in the tests)
  if (Display* display = x11->display()) XFlush(display);
}

}  // namespace quillmere::app::ui
