// The card's window on X11 is made override-redirect when it is created: the window manager never
// manages it, so it takes no focus, has no taskbar entry and is mapped above the others. Nothing
// is left to configure or raise here.

#include "app/ui/preview_native.hpp"

namespace quillmere::app::ui {

std::optional<std::string> ConfigurePreviewWindow(std::uintptr_t) { return std::nullopt; }

void RaisePreviewWindow(std::uintptr_t) {}

}  // namespace quillmere::app::ui
