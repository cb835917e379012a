// The active window, its process and its rectangle, against openbox and real programs.

#include <gtest/gtest.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <regex>

#include "../../support/fixtures.hpp"
#include "capture/linux/x11_window.hpp"
#include "x11_fixture.hpp"

namespace quillmere::capture::linux_x11 {
namespace {

using testing::x11::Child;
using testing::x11::Output;
using testing::x11::PollFor;
using namespace std::chrono_literals;

class X11WindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::x11::HaveDisplay()) GTEST_SKIP() << "needs an X display (scripts/desktop-session)";
    std::string error;
    windows_ = X11Windows::Open(&error);
    ASSERT_TRUE(windows_) << error;
  }
  std::unique_ptr<X11Windows> windows_;
};

// What xwininfo says of a window: absolute upper-left and size.
std::optional<Rect> xwininfo(std::uint64_t window) {
  auto out = Output({"xwininfo", "-id", std::to_string(window)});
  if (!out) return std::nullopt;
  auto field = [&](const std::string& name) {
    std::smatch m;
    std::regex re(name + ":\\s+(-?\\d+)");
    return std::regex_search(*out, m, re) ? std::stod(m[1]) : -1.0;
  };
  return Rect{field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")};
}

TEST_F(X11WindowsTest, FindsTheEditorInTheForegroundWithItsRectangle) {
  testing::TempDir dir;
  Child editor({"mousepad", "--disable-server", (dir / "notes.txt").string()});
  std::uint64_t active = 0;
  ASSERT_TRUE(PollFor([&] {
    active = windows_->ActiveWindow();
    return active != 0 && windows_->WindowProcessId(active) == editor.pid();
  })) << "mousepad never became the active window";

  auto rect = windows_->WindowRect(active);
  ASSERT_TRUE(rect);
  EXPECT_EQ(rect, xwininfo(active));
  // openbox's frame (title bar) lies above the window, not inside it.
  EXPECT_GT(rect->Y, 0);

  // Given the frame instead, the client window inside it is asked.
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  ASSERT_TRUE(XQueryTree(display, active, &root, &parent, &children, &count));
  if (children != nullptr) XFree(children);
  XCloseDisplay(display);
  ASSERT_NE(parent, root) << "openbox frames its windows";
  EXPECT_EQ(windows_->WindowProcessId(parent), editor.pid());
}

// A window without _NET_WM_PID: its process comes from the X-Resource extension.
TEST_F(X11WindowsTest, AWindowWithoutItsProcessPropertyIsFoundThroughTheServer) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  const Window window = XCreateWindow(display, XDefaultRootWindow(display), 100, 120, 300, 200, 0, CopyFromParent,
                                      InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
  XMapWindow(display, window);
  XSync(display, False);

  EXPECT_EQ(windows_->WindowProcessId(window), ::getpid());
  EXPECT_EQ(windows_->WindowRect(window), (Rect{100, 120, 300, 200}));

  XDestroyWindow(display, window);
  XSync(display, False);
  XCloseDisplay(display);
  // Gone: nothing, and no error ends the program.
  EXPECT_EQ(windows_->WindowProcessId(window), 0);
  EXPECT_EQ(windows_->WindowRect(window), std::nullopt);
  EXPECT_EQ(windows_->WindowProcessId(0), 0);
}

}  // namespace
}  // namespace quillmere::capture::linux_x11
