// The sparkle's X window in the headless desktop: shown beside the point asked for, above a
// plain window of the test's own, letting clicks through to it, never taking the focus, cut to
// the star when no compositor blends it, and gone after the fade.
#include <gtest/gtest.h>

#include <QImage>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <unistd.h>

#include "indicator/indicator.hpp"
#include "support/process.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

#include "base/linux/x11_close.hpp"

// Xlib's status macro would hide the sparkle's success state.
#undef Success

namespace quillmere::indicator {
namespace {

using namespace std::chrono_literals;

template <class Predicate>
bool eventually(Predicate done) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct Geometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool viewable = false;
};

class SparkleWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run inside scripts/desktop-session";
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    root_ = XDefaultRootWindow(display_);

    // A plain, white, managed window below the sparkle, which takes the focus.
    below_ = XCreateSimpleWindow(display_, root_, 300, 200, 240, 240, 0, 0, XWhitePixel(display_, 0));
    XSelectInput(display_, below_, ButtonPressMask | StructureNotifyMask | ExposureMask);
    // Managed (framed), shown, active and focused. A window manager that is still starting up
    // may drop the request to map it, or let it map without managing it: then ask again.
    auto ready = [&] {
      return topLevel(below_) != below_ && geometry(below_).viewable && activeWindow() == below_ &&
             focus() == below_;
    };
    ASSERT_TRUE(eventually([&] {
      if (ready()) return true;
      if (!geometry(below_).viewable) {
        XMapWindow(display_, below_);
      } else if (topLevel(below_) == below_) {
        XUnmapWindow(display_, below_);
        XMapWindow(display_, below_);
      } else {
        activate(below_);
      }
      XSync(display_, False);
      std::this_thread::sleep_for(100ms);
      return ready();
    })) << describe(below_) << ", active 0x" << std::hex << activeWindow() << ", focus 0x" << focus();
    const auto g = geometry(below_);
    centreX_ = g.x + g.width / 2;
    centreY_ = g.y + g.height / 2;
  }

  void TearDown() override {
    if (display_ == nullptr) return;
    XDestroyWindow(display_, below_);
    quillmere::base::x11::CloseDisplay(display_);
  }

  // Where a window is on the screen and whether it can be seen.
  Geometry geometry(::Window w) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(display_, w, &a)) return {};
    int x = 0;
    int y = 0;
    ::Window child = 0;
    XTranslateCoordinates(display_, w, root_, 0, 0, &x, &y, &child);
    return {x, y, a.width, a.height, a.map_state == IsViewable};
  }

  // What the window manager made of a window, for failure messages.
  std::string describe(::Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(display_, w, &a);
    return "map state " + std::to_string(a.map_state) + ", top level 0x" + std::to_string(topLevel(w)) +
           " of 0x" + std::to_string(w) + ", window manager " +
           (XGetSelectionOwner(display_, XInternAtom(display_, "WM_S0", False)) != None ? "present" : "absent");
  }

  // Asks the window manager to activate a window, as a pager would.
  void activate(::Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XSync(display_, False);
  }

  // The window the window manager calls active.
  ::Window activeWindow() {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    ::Window active = 0;
    if (XGetWindowProperty(display_, root_, XInternAtom(display_, "_NET_ACTIVE_WINDOW", False), 0, 1, False,
                           XA_WINDOW, &type, &format, &count, &after, &data) == 0 &&
        data != nullptr) {
      if (count == 1) active = *reinterpret_cast<const ::Window*>(data);
      XFree(data);
    }
    return active;
  }

  ::Window focus() {
    ::Window w = 0;
    int revert = 0;
    XGetInputFocus(display_, &w, &revert);
    return w;
  }

  // The top-level windows, bottom to top.
  std::vector<::Window> stack() {
    ::Window rootReturn = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    std::vector<::Window> out;
    if (XQueryTree(display_, root_, &rootReturn, &parent, &children, &count)) {
      out.assign(children, children + count);
      XFree(children);
    }
    return out;
  }

  // This process's sparkle window, found by its class and process id.
  std::optional<::Window> sparkle() {
    const Atom pidAtom = XInternAtom(display_, "_NET_WM_PID", False);
    for (auto w : stack()) {
      XClassHint hint{};
      if (!XGetClassHint(display_, w, &hint)) continue;
      const bool sparkleClass = hint.res_class != nullptr && std::string(hint.res_class) == "QuillmereSparkle";
      XFree(hint.res_name);
      XFree(hint.res_class);
      if (!sparkleClass) continue;
      Atom type = None;
      int format = 0;
      unsigned long count = 0;
      unsigned long after = 0;
      unsigned char* data = nullptr;
      bool ours = false;
      if (XGetWindowProperty(display_, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
              0 &&
          data != nullptr) {
        ours = count == 1 && *reinterpret_cast<const long*>(data) == ::getpid();
        XFree(data);
      }
      if (ours) return w;
    }
    return std::nullopt;
  }

  // The top-level window that holds w (the window manager's frame around it).
  ::Window topLevel(::Window w) {
    for (;;) {
      ::Window rootReturn = 0;
      ::Window parent = 0;
      ::Window* children = nullptr;
      unsigned int count = 0;
      if (!XQueryTree(display_, w, &rootReturn, &parent, &children, &count)) return w;
      if (children != nullptr) XFree(children);
      if (parent == root_ || parent == 0) return w;
      w = parent;
    }
  }

  // The screen's pixels in a square, as an image; saved under name when given.
  QImage grab(int left, int top, int size, const char* name = nullptr) {
    XImage* shot = XGetImage(display_, root_, left, top, static_cast<unsigned>(size), static_cast<unsigned>(size),
                             AllPlanes, ZPixmap);
    QImage out(size, size, QImage::Format_RGB32);
    if (shot == nullptr) return {};
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) out.setPixel(x, y, static_cast<QRgb>(XGetPixel(shot, x, y)) | 0xff000000u);
    }
    XDestroyImage(shot);
    if (name != nullptr) {
      const std::filesystem::path folder = INDICATOR_PICTURES;
      std::filesystem::create_directories(folder);
      out.scaled(size * 6, size * 6).save(QString::fromStdString((folder / name).string()));
    }
    return out;
  }

  bool bitInShape(::Window w, int kind, int x, int y) {
    int count = 0;
    int ordering = 0;
    XRectangle* rects = XShapeGetRectangles(display_, w, kind, &count, &ordering);
    bool inside = false;
    for (int i = 0; i < count; ++i) {
      if (x >= rects[i].x && x < rects[i].x + rects[i].width && y >= rects[i].y && y < rects[i].y + rects[i].height) {
        inside = true;
      }
    }
    if (rects != nullptr) XFree(rects);
    return inside;
  }

  int shapeRectangles(::Window w, int kind) {
    int count = 0;
    int ordering = 0;
    XRectangle* rects = XShapeGetRectangles(display_, w, kind, &count, &ordering);
    if (rects != nullptr) XFree(rects);
    return count;
  }

  // A rectangle whose sparkle is centred on (x, y) at scale 1.
  static Rect caretFor(int x, int y) { return {x - 7.0, y - 2.0, 0, 14}; }

  Display* display_ = nullptr;
  ::Window root_ = 0;
  ::Window below_ = 0;
  int centreX_ = 0;
  int centreY_ = 0;
};

TEST_F(SparkleWindow, ShownAboveClickThroughNeverFocusedThenGone) {
  Indicator indicator;
  indicator.Show(State::Success, caretFor(centreX_, centreY_));

  std::optional<::Window> star;
  ASSERT_TRUE(eventually([&] {
    star = sparkle();
    return star && geometry(*star).viewable;
  }));
  const auto g = geometry(*star);
  EXPECT_EQ(g.x, centreX_ - 14);
  EXPECT_EQ(g.y, centreY_ - 14);
  EXPECT_EQ(g.width, 28);
  EXPECT_EQ(g.height, 28);
  const auto order = stack();
  const auto at = [&](::Window w) { return std::find(order.begin(), order.end(), w) - order.begin(); };
  EXPECT_GT(at(*star), at(topLevel(below_)));
  EXPECT_EQ(shapeRectangles(*star, ShapeInput), 0);

  // The success look settles after a third of a second; the screen then shows it.
  ASSERT_TRUE(eventually([&] {
    const auto c = grab(centreX_ - 1, centreY_ - 1, 1).pixel(0, 0);
    return qRed(c) == 51 && qGreen(c) == 199 && qBlue(c) == 89;
  }));
  grab(g.x, g.y, 28, "sparkle_on_screen_success.png");

  // A click at the star's centre reaches the window below it, and the focus stays there.
  XTestFakeMotionEvent(display_, -1, centreX_, centreY_, CurrentTime);
  XTestFakeButtonEvent(display_, 1, True, CurrentTime);
  XTestFakeButtonEvent(display_, 1, False, CurrentTime);
  XFlush(display_);
  bool clicked = false;
  ASSERT_TRUE(eventually([&] {
    while (XPending(display_) > 0) {
      XEvent e;
      XNextEvent(display_, &e);
      if (e.type == ButtonPress && e.xbutton.window == below_ && e.xbutton.x_root == centreX_ &&
          e.xbutton.y_root == centreY_) {
        clicked = true;
      }
    }
    return clicked;
  }));
  EXPECT_EQ(focus(), below_);
  EXPECT_EQ(activeWindow(), below_);

  indicator.Hide();
  ASSERT_TRUE(eventually([&] { return !geometry(*star).viewable; }));
  EXPECT_EQ(focus(), below_);
  EXPECT_EQ(activeWindow(), below_);
}

TEST_F(SparkleWindow, WithoutCompositorOnlyTheStarIsSeen) {
  Indicator indicator;
  indicator.Show(State::Failure, caretFor(centreX_, centreY_));
  std::optional<::Window> star;
  ASSERT_TRUE(eventually([&] {
    star = sparkle();
    return star && geometry(*star).viewable;
  }));
  // The failure look blinks for 0.4 s and then rests fully opaque.
  ASSERT_TRUE(eventually([&] {
    const auto c = grab(centreX_ - 1, centreY_ - 1, 1).pixel(0, 0);
    return qRed(c) == 255 && qGreen(c) == 59 && qBlue(c) == 48;
  }));
  const auto shot = grab(centreX_ - 14, centreY_ - 14, 28, "sparkle_on_screen_failure.png");
  EXPECT_FALSE(bitInShape(*star, ShapeBounding, 0, 0));
  EXPECT_TRUE(bitInShape(*star, ShapeBounding, 14, 14));
  // Around the star the white window below shows through; nothing on the screen is dark.
  EXPECT_EQ(shot.pixel(0, 0), qRgb(255, 255, 255));
  EXPECT_EQ(shot.pixel(27, 27), qRgb(255, 255, 255));
  for (int y = 0; y < 28; ++y) {
    for (int x = 0; x < 28; ++x) {
      const QRgb p = shot.pixel(x, y);
      ASSERT_GE(std::max({qRed(p), qGreen(p), qBlue(p)}), 160) << "dark pixel at " << x << "," << y;
    }
  }
}

TEST_F(SparkleWindow, WithoutCompositorTheBusyStarStaysThroughItsPulse) {
  Indicator indicator;
  indicator.Show(State::Busy, caretFor(centreX_, centreY_));
  std::optional<::Window> star;
  ASSERT_TRUE(eventually([&] {
    star = sparkle();
    return star && geometry(*star).viewable;
  }));
  // Its opacity falls to 0.45 and comes back every 1.2 s; unblended, the star keeps its shape.
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  int samples = 0;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(bitInShape(*star, ShapeBounding, 14, 14)) << "after " << samples << " samples";
    ++samples;
    std::this_thread::sleep_for(5ms);
  }
}

TEST_F(SparkleWindow, WithCompositorTheWholeSquareIsLeftToBlend) {
  // The test plays the compositor by owning the screen's compositing manager selection.
  const Atom manager = XInternAtom(display_, "_NET_WM_CM_S0", False);
  const ::Window owner = XCreateSimpleWindow(display_, root_, 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(display_, manager, owner, CurrentTime);
  XSync(display_, False);
  ASSERT_EQ(XGetSelectionOwner(display_, manager), owner);

  Indicator indicator;
  indicator.Show(State::Busy, caretFor(centreX_, centreY_));
  std::optional<::Window> star;
  ASSERT_TRUE(eventually([&] {
    star = sparkle();
    return star && geometry(*star).viewable;
  }));
  EXPECT_TRUE(bitInShape(*star, ShapeBounding, 0, 0));
  EXPECT_TRUE(bitInShape(*star, ShapeBounding, 27, 27));
  EXPECT_EQ(shapeRectangles(*star, ShapeInput), 0);
  XDestroyWindow(display_, owner);
  XSync(display_, False);
}

TEST_F(SparkleWindow, ScaleFollowsTheDesktopDpi) {
  // The desktop asks for 144 DPI while the sparkle is placed; what was there before comes back.
  const Atom resourcesAtom = XInternAtom(display_, "RESOURCE_MANAGER", False);
  std::optional<std::string> before;
  {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, root_, resourcesAtom, 0, 1 << 16, False, XA_STRING, &type, &format, &count,
                           &after, &data) == 0 &&
        data != nullptr) {
      before = std::string(reinterpret_cast<const char*>(data), count);
      XFree(data);
    }
  }
  auto setResources = [&](const std::string& text) {
    XChangeProperty(display_, root_, resourcesAtom, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    XSync(display_, False);
  };
  setResources("Xcursor.size:\t24\nXft.dpi:\t144\n");

  Indicator indicator;
  // The anchor (200, 150) units is (300, 225) pixels at 150 %.
  indicator.Show(State::Busy, caretFor(200, 150));
  std::optional<::Window> star;
  const bool shown = eventually([&] {
    star = sparkle();
    return star && geometry(*star).viewable;
  });
  if (before) {
    setResources(*before);
  } else {
    XDeleteProperty(display_, root_, resourcesAtom);
    XSync(display_, False);
  }
  ASSERT_TRUE(shown);
  const auto g = geometry(*star);
  EXPECT_EQ(g.width, 42);
  EXPECT_EQ(g.height, 42);
  EXPECT_EQ(g.x, 279);
  EXPECT_EQ(g.y, 204);
}


// An X server of the test's own that goes away under the sparkle: the process goes on and later
// requests are ignored.
TEST(SparkleWindowServer, LostServerEndsOnlyTheSparkle) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "libX11 releases its display lock a second time once an I/O error handler returns, "
                  "which the thread sanitizer reports as a misused mutex";
#endif
  testing::Process server("/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"});
  std::string number;
  ASSERT_TRUE(eventually([&] {
    number = server.Out();
    return number.find('\n') != std::string::npos;
  })) << server.Err();
  const std::string name = ":" + number.substr(0, number.find('\n'));
  const char* previous = std::getenv("DISPLAY");
  const std::optional<std::string> saved = previous != nullptr ? std::optional<std::string>(previous) : std::nullopt;
  ::setenv("DISPLAY", name.c_str(), 1);

  Display* watcher = nullptr;
  ASSERT_TRUE(eventually([&] { return (watcher = XOpenDisplay(name.c_str())) != nullptr; }));
  {
    Indicator indicator;
    indicator.Show(State::Busy, {100, 100, 0, 0});
    // The busy sparkle is on that server's screen.
    ASSERT_TRUE(eventually([&] {
      ::Window rootReturn = 0;
      ::Window parent = 0;
      ::Window* children = nullptr;
      unsigned int count = 0;
      bool viewable = false;
      if (XQueryTree(watcher, XDefaultRootWindow(watcher), &rootReturn, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count; ++i) {
          XWindowAttributes a{};
          if (XGetWindowAttributes(watcher, children[i], &a) && a.map_state == IsViewable && a.width == 28) viewable = true;
        }
        XFree(children);
      }
      return viewable;
    }));
    quillmere::base::x11::CloseDisplay(watcher);

    server.Signal(SIGKILL);
    ASSERT_TRUE(server.Wait(20s).has_value() || !server.Running());
    indicator.Show(State::Failure, {200, 200, 0, 0});
    indicator.Hide();
  }
  if (saved) {
    ::setenv("DISPLAY", saved->c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

}  // namespace
}  // namespace quillmere::indicator
