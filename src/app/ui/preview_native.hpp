#pragma once

// The preview card's own window as the platform sees it: a card that never takes the keyboard
// focus from the field it translates, has no taskbar entry and floats above other windows. The
// handle is the toolkit's native window id of the card (an HWND on Windows, an X window on X11).

#include <cstdint>
#include <optional>
#include <string>

namespace quillmere::app::ui {

// Makes the card's window one that is never activated and has no taskbar entry, keeping its other
// styles. Why it cannot, or nothing once it is done.
std::optional<std::string> ConfigurePreviewWindow(std::uintptr_t handle);

// Puts the card's window above all others without activating it.
void RaisePreviewWindow(std::uintptr_t handle);

}  // namespace quillmere::app::ui
