#pragma once

// The stand-in editor the monitor loop's tests type into: Notepad with the keyboard focus on the
// in-memory desktop and in the input system, and the application translating automatically
// through a loopback chat-completions endpoint that answers the text alone.

#include <cstdint>
#include <memory>

#include "app/app.hpp"
#include "support/activity_port.hpp"
#include "support/chat_server.hpp"
#include "support/memory_desktop.hpp"

namespace quillmere::testing {

inline constexpr std::int32_t kEditor = 812;
inline constexpr capture::WindowHandle kEditorWindow = 0x10;
inline constexpr activity::Window kInputWindow = 0x10;

inline void UseEditorWithChat(MemoryDesktop& desktop, ActivityPort& input, std::shared_ptr<TextField> field,
                              app::App& app, ChatServer& chat) {
  desktop.AddProcess(kEditor, "C:\\Windows\\notepad.exe");
  desktop.AddWindow(kEditorWindow, kEditor, "Notepad");
  desktop.foreground = kEditorWindow;
  desktop.Focus(ElementModel{.pid = kEditor, .field = std::move(field)});
  input.AddWindow(kInputWindow, kEditor);
  input.Focus(kInputWindow);
  app.cfg.Provider = "openai";
  app.cfg.Endpoint = chat.server.Base() + "/v1";
  app.cfg.Model = "test-model";
  app.cfg.Automatic = true;
  app.cfg.DelayMS = 800;
  app.cfg.NoContext = true;
}

}  // namespace quillmere::testing
