// Connections that the X server closes under us (as when it goes away): every call fails soon
// with an answer of "nothing", and the process goes on.

#include <gtest/gtest.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>

#include "capture/linux/x11_clipboard.hpp"
#include "capture/linux/x11_keyboard.hpp"
#include "capture/linux/x11_window.hpp"
#include "x11_fixture.hpp"

namespace quillmere::capture::linux_x11 {
namespace {

using namespace std::chrono_literals;

// The connection an answer of the X-Resource extension names.
XID clientOf(const XResClientIdValue& answer) {
  [[maybe_unused]] const auto& [id, length, value] = answer;
  return id.client;
}

// Has the server close every connection of this process except the one asking; how many.
int cutOwnConnections() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 0;
  // This connection, known by a window of its own.
  const Window window = XCreateSimpleWindow(display, XDefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XResClientIdSpec own{.client = window, .mask = XRES_CLIENT_ID_XID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  XID mine = 0;
  if (XResQueryClientIds(display, 1, &own, &count, &values) == Success && count > 0) mine = clientOf(values[0]);
  XResClientIdsDestroy(count, values);
  XResClientIdSpec all{.client = 0, .mask = XRES_CLIENT_ID_PID_MASK};
  int cut = 0;
  if (XResQueryClientIds(display, 1, &all, &count, &values) == Success) {
    for (long i = 0; i < count; ++i) {
      if (XResGetClientPid(&values[i]) != ::getpid() || clientOf(values[i]) == mine) continue;
      XKillClient(display, clientOf(values[i]));
      ++cut;
    }
    XResClientIdsDestroy(count, values);
  }
  XSync(display, False);
  XCloseDisplay(display);
  return cut;
}

TEST(X11ConnectionCut, EveryCallFailsSoonAndNothingEndsTheProcess) {
  if (!testing::x11::HaveDisplay()) GTEST_SKIP() << "needs an X display (scripts/desktop-session)";
#ifdef __SANITIZE_THREAD__
  // libX11 itself unlocks its display lock after taking it down when it meets a broken
  // connection, which the thread sanitizer reports inside libX11.
  GTEST_SKIP() << "libX11's handling of a broken connection trips the thread sanitizer";
#endif
  std::string error;
  auto clipboard = X11Clipboard::Open(&error);
  ASSERT_TRUE(clipboard) << error;
  auto keyboard = XTestKeyboard::Open(&error);
  ASSERT_TRUE(keyboard) << error;
  auto windows = X11Windows::Open(&error);
  ASSERT_TRUE(windows) << error;
  ASSERT_EQ(clipboard->SetText("before"), std::nullopt);
  ASSERT_EQ(clipboard->Text(), "before");

  ASSERT_GE(cutOwnConnections(), 4);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NE(clipboard->SetText("after"), std::nullopt);
  EXPECT_FALSE(clipboard->Save(1000));
  EXPECT_NE(clipboard->Restore(SavedSelection{.empty = false, .targets = {}}), std::nullopt);
  EXPECT_EQ(clipboard->Text(), "");
  clipboard->Sequence();
  clipboard->WaitIdle();
  EXPECT_FALSE(clipboard->Owned());
  EXPECT_FALSE(keyboard->Type(0, "text"));
  EXPECT_FALSE(keyboard->Chord(std::vector<KeySymbol>{0xffe3}));
  EXPECT_FALSE(keyboard->ModifiersHeld());
  EXPECT_EQ(windows->ActiveWindow(), 0u);
  EXPECT_EQ(windows->WindowProcessId(1), 0);
  EXPECT_EQ(windows->WindowRect(1), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace quillmere::capture::linux_x11
