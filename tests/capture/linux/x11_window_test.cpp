// The active window, its process and its rectangle, against openbox and real programs.

#include <gtest/gtest.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <regex>

#include "../../support/fixtures.hpp"
#include "capture/linux/x11_window.hpp"
#include "x11_fixture.hpp"
#include "base/linux/x11_close.hpp"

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
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  // The window inside openbox's frame: its parent, once openbox has framed it.
  auto frameOf = [&](std::uint64_t window) -> Window {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return 0;
    if (children != nullptr) XFree(children);
    return parent != root ? parent : 0;
  };
  std::uint64_t active = 0;
  Window parent = 0;
  ASSERT_TRUE(PollFor([&] {
    active = windows_->ActiveWindow();
    if (active == 0 || windows_->WindowProcessId(active) != editor.pid()) return false;
    parent = frameOf(active);
    // Framed, then placed: openbox's frame (title bar) lies above the window, not inside it.
    const auto placed = xwininfo(active);
    return parent != 0 && placed && placed->Y > 0;
  })) << "mousepad never became the active window, framed and placed by openbox";
  quillmere::base::x11::CloseDisplay(display);

  auto rect = windows_->WindowRect(active);
  ASSERT_TRUE(rect);
  EXPECT_EQ(rect, xwininfo(active));

  // Given the frame instead, the client window inside it is asked.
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
  quillmere::base::x11::CloseDisplay(display);
  // Gone: nothing, and no error ends the program.
  EXPECT_EQ(windows_->WindowProcessId(window), 0);
  EXPECT_EQ(windows_->WindowRect(window), std::nullopt);
  EXPECT_EQ(windows_->WindowProcessId(0), 0);
}

}  // namespace
}  // namespace quillmere::capture::linux_x11
