// Connections that the X server closes under us (as when it goes away): every call fails soon
// with an answer of "nothing", and the process goes on.

#include <gtest/gtest.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include "capture/linux/x11_clipboard.hpp"
#include "capture/linux/x11_keyboard.hpp"
#include "capture/linux/x11_window.hpp"
#include "x11_connections.hpp"
#include "x11_fixture.hpp"

namespace quillmere::capture::linux_x11 {
namespace {

using namespace std::chrono_literals;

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

  ASSERT_GE(testing::x11::CutOwnConnections(), 4);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NE(clipboard->SetText("after"), std::nullopt);
  EXPECT_FALSE(clipboard->Save(1000, std::chrono::seconds(1)));
  const SavedTarget text{.target = "UTF8_STRING", .type = "UTF8_STRING", .format = 8, .data = "saved"};
  EXPECT_NE(clipboard->Restore(SavedSelection{.empty = false, .targets = {text}}), std::nullopt);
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
