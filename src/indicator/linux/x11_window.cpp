// The sparkle window on X11: a 32-bit ARGB override-redirect window on an X connection of the
// indicator thread's own, with an empty input shape so that clicks reach the window below. The
// window manager never manages it and it never takes the focus. Without a compositor the X server
// ignores alpha, so the window is then shaped from the star's alpha and shows unpremultiplied
// colours: no dark square or fringe appears around the star.

#include "indicator/indicator.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "base/linux/x11_close.hpp"

namespace quillmere::indicator {
namespace {

// Without a compositor to blend them, pixels below half of the frame's strongest alpha are cut
// away: that leaves the soft shadow out (at most 35 % as opaque as the star) and keeps the outline
// and body, also while the star pulses or fades.
int shapeAlpha(const Image& frame) {
  int strongest = 0;
  for (std::size_t i = 3; i < frame.pixels.size(); i += 4) strongest = std::max<int>(strongest, frame.pixels[i]);
  return std::max(1, (strongest + 1) / 2);
}

// X protocol errors on our own connection are recorded, never fatal; errors on any other
// connection go to the handler that was there before.
std::atomic<int> protocolErrors{0};
std::atomic<Display*> ownDisplay{nullptr};
XErrorHandler previousHandler = nullptr;
std::once_flag handlerOnce;

int onProtocolError(Display* display, XErrorEvent* event) {
  if (display == ownDisplay.load()) {
    protocolErrors.fetch_add(1);
    return 0;
  }
  return previousHandler != nullptr ? previousHandler(display, event) : 0;
}

// A broken connection of our own: the window stops, the process goes on. Xlib's own handler
// would end the process; other connections keep the handler they had.
XIOErrorHandler previousIOHandler = nullptr;

int onConnectionError(Display* display) {
  if (display != ownDisplay.load() && previousIOHandler != nullptr) return previousIOHandler(display);
  return 0;
}

void onConnectionLost(Display*, void* lost) { static_cast<std::atomic<bool>*>(lost)->store(true); }

// The effective DPI the desktop asks for ("Xft.dpi" among the root window's resources), as a
// scale; 1 without one.
double desktopScale(Display* display) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const Atom resources = XInternAtom(display, "RESOURCE_MANAGER", False);
  if (XGetWindowProperty(display, XDefaultRootWindow(display), resources, 0, 1 << 16, False, XA_STRING,
                         &type, &format, &count, &after, &data) != Success ||
      data == nullptr) {
    return 1;
  }
  const std::string text(reinterpret_cast<const char*>(data), count);
  XFree(data);
  constexpr std::string_view key = "Xft.dpi:";
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line(text.data() + at, end - at);
    if (line.starts_with(key)) {
      line.remove_prefix(key.size());
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      double dpi = 0;
      auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), dpi);
      if (ec == std::errc{} && std::isfinite(dpi) && dpi > 0 && dpi <= 960) return dpi / 96;
      return 1;
    }
    at = end + 1;
  }
  return 1;
}

int shiftOf(unsigned long mask) { return mask == 0 ? 0 : std::countr_zero(mask); }

class X11Window final : public Window {
 public:
  ~X11Window() override {
    // On a lost connection Xlib sends nothing more and only frees its own records.
    if (display_ != nullptr) {
      if (gc_ != nullptr) XFreeGC(display_, gc_);
      if (window_ != 0) XDestroyWindow(display_, window_);
      if (colormap_ != 0) XFreeColormap(display_, colormap_);
      base::x11::CloseDisplay(display_);
    }
    Display* mine = display_;
    ownDisplay.compare_exchange_strong(mine, nullptr);
    if (wake_ >= 0) ::close(wake_);
  }

  // Connects and makes the window; false when the display cannot show a click-through window.
  bool Open() {
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) return false;
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return false;
    XSetIOErrorExitHandler(display_, onConnectionLost, &lost_);
    std::call_once(handlerOnce, [] {
      previousHandler = XSetErrorHandler(onProtocolError);
      previousIOHandler = XSetIOErrorHandler(onConnectionError);
    });
    ownDisplay.store(display_);
    protocolErrors.store(0);

    int shapeEvent = 0;
    int shapeError = 0;
    int major = 0;
    int minor = 0;
    // Input shapes came with version 1.1 of the extension.
    if (!XShapeQueryExtension(display_, &shapeEvent, &shapeError) || !XShapeQueryVersion(display_, &major, &minor) ||
        major < 1 || (major == 1 && minor < 1)) {
      return false;
    }

    const int screen = XDefaultScreen(display_);
    const ::Window root = XRootWindow(display_, screen);
    XVisualInfo info{};
    if (XMatchVisualInfo(display_, screen, 32, TrueColor, &info)) {
      visual_ = info.visual;
      depth_ = 32;
    } else {
      visual_ = XDefaultVisual(display_, screen);
      depth_ = XDefaultDepth(display_, screen);
      if (depth_ < 24 || visual_->c_class != TrueColor) return false;
    }
    redShift_ = shiftOf(visual_->red_mask);
    greenShift_ = shiftOf(visual_->green_mask);
    blueShift_ = shiftOf(visual_->blue_mask);
    const unsigned long colourBits = visual_->red_mask | visual_->green_mask | visual_->blue_mask;
    alphaShift_ = depth_ == 32 ? shiftOf(0xffffffffUL & ~colourBits) : -1;

    colormap_ = XCreateColormap(display_, root, visual_, AllocNone);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.colormap = colormap_;
    attributes.border_pixel = 0;
    attributes.background_pixmap = None;
    attributes.event_mask = ExposureMask;
    window_ = XCreateWindow(display_, root, 0, 0, 1, 1, 0, depth_, InputOutput, visual_,
                            CWOverrideRedirect | CWColormap | CWBorderPixel | CWBackPixmap | CWEventMask,
                            &attributes);

    char name[] = "quillmere";
    char windowClass[] = "QuillmereSparkle";
    XClassHint classHint{name, windowClass};
    XSetClassHint(display_, window_, &classHint);
    XStoreName(display_, window_, "Quillmere");
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = False;
    XSetWMHints(display_, window_, &hints);
    const Atom type = XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False);
    const Atom tooltip = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_TOOLTIP", False);
    XChangeProperty(display_, window_, type, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&tooltip), 1);
    const long pid = ::getpid();
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    // Clicks pass through: the window takes no input anywhere.
    XShapeCombineRectangles(display_, window_, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);

    compositor_ = XInternAtom(display_, ("_NET_WM_CM_S" + std::to_string(screen)).c_str(), False);
    composited_ = XGetSelectionOwner(display_, compositor_) != None;
    gc_ = XCreateGC(display_, window_, 0, nullptr);
    XSync(display_, False);
    return !lost_ && protocolErrors.load() == 0;
  }

  std::vector<Monitor> Monitors() override {
    const int screen = XDefaultScreen(display_);
    return {Monitor{.left = 0,
                    .top = 0,
                    .right = XDisplayWidth(display_, screen),
                    .bottom = XDisplayHeight(display_, screen),
                    .scale = desktopScale(display_)}};
  }

  void Draw(const Image& image, int left, int top) override {
    if (image.size <= 0) return;
    // Positions travel as 16-bit numbers.
    left = std::clamp(left, -32768, 32767);
    top = std::clamp(top, -32768, 32767);
    if (image.size != width_ || left != left_ || top != top_) {
      XMoveResizeWindow(display_, window_, left, top, static_cast<unsigned>(image.size),
                        static_cast<unsigned>(image.size));
      width_ = image.size;
      left_ = left;
      top_ = top;
    }
    frame_ = image;
    paint();
  }

  void Show() override {
    XMapRaised(display_, window_);
    paint();
  }

  void Raise() override {
    const bool composited = XGetSelectionOwner(display_, compositor_) != None;
    if (composited != composited_) {
      composited_ = composited;
      paint();
    }
    XRaiseWindow(display_, window_);
  }

  void Hide() override { XUnmapWindow(display_, window_); }

  bool Wait(std::optional<base::Duration> timeout) override {
    using namespace std::chrono;
    const auto deadline = timeout ? steady_clock::now() + *timeout : steady_clock::time_point::max();
    for (;;) {
      if (lost_) return false;
      while (XPending(display_) > 0 && !lost_) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == Expose && event.xexpose.count == 0) paint();
      }
      XFlush(display_);
      if (lost_) return false;
      int wait = -1;
      if (timeout) {
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now() + microseconds(999));
        wait = static_cast<int>(std::clamp<milliseconds::rep>(left.count(), 0, 60'000));
      }
      pollfd fds[2] = {{XConnectionNumber(display_), POLLIN, 0}, {wake_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, wait);
      if (ready < 0 && errno != EINTR) return false;
      if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto got = ::read(wake_, &count, sizeof count);
        return true;
      }
      if (ready > 0 && (fds[0].revents & (POLLERR | POLLHUP)) != 0 && (fds[0].revents & POLLIN) == 0) return false;
      if (timeout && steady_clock::now() >= deadline) return true;
    }
  }

  void Wake() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto put = ::write(wake_, &one, sizeof one);
  }

 private:
  // Puts the last frame into the window: premultiplied for a compositor to blend, otherwise
  // straight colours with the window cut to the star.
  void paint() {
    const int size = frame_.size;
    if (size <= 0 || lost_) return;
    pixels_.resize(static_cast<std::size_t>(size) * static_cast<std::size_t>(size));
    rectangles_.clear();
    const int threshold = shapeAlpha(frame_);
    for (int y = 0; y < size; ++y) {
      int runStart = -1;
      for (int x = 0; x <= size; ++x) {
        bool opaque = false;
        if (x < size) {
          const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(size) + static_cast<std::size_t>(x);
          const std::uint8_t* p = frame_.pixels.data() + i * 4;
          std::uint32_t r = p[0];
          std::uint32_t g = p[1];
          std::uint32_t b = p[2];
          const std::uint32_t a = p[3];
          if (!composited_ && a > 0) {
            r = std::min<std::uint32_t>(255, (r * 255 + a / 2) / a);
            g = std::min<std::uint32_t>(255, (g * 255 + a / 2) / a);
            b = std::min<std::uint32_t>(255, (b * 255 + a / 2) / a);
          }
          std::uint32_t pixel = (r << redShift_) | (g << greenShift_) | (b << blueShift_);
          if (alphaShift_ >= 0) pixel |= a << alphaShift_;
          pixels_[i] = pixel;
          opaque = static_cast<int>(a) >= threshold;
        }
        if (opaque && runStart < 0) runStart = x;
        if (!opaque && runStart >= 0) {
          rectangles_.push_back(XRectangle{static_cast<short>(runStart), static_cast<short>(y),
                                           static_cast<unsigned short>(x - runStart), 1});
          runStart = -1;
        }
      }
    }
    if (composited_) {
      XShapeCombineMask(display_, window_, ShapeBounding, 0, 0, None, ShapeSet);
    } else {
      XShapeCombineRectangles(display_, window_, ShapeBounding, 0, 0, rectangles_.data(),
                              static_cast<int>(rectangles_.size()), ShapeSet, YXBanded);
    }
    XImage* image = XCreateImage(display_, visual_, static_cast<unsigned>(depth_), ZPixmap, 0,
                                 reinterpret_cast<char*>(pixels_.data()), static_cast<unsigned>(size),
                                 static_cast<unsigned>(size), 32, size * 4);
    if (image == nullptr) return;
    image->byte_order = std::endian::native == std::endian::little ? LSBFirst : MSBFirst;
    image->bitmap_bit_order = image->byte_order;
    XPutImage(display_, window_, gc_, image, 0, 0, 0, 0, static_cast<unsigned>(size), static_cast<unsigned>(size));
    image->data = nullptr;  // the pixels belong to this window, not to the image
    XDestroyImage(image);
  }

  Display* display_ = nullptr;
  std::atomic<bool> lost_{false};
  int wake_ = -1;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  int redShift_ = 0;
  int greenShift_ = 0;
  int blueShift_ = 0;
  int alphaShift_ = -1;
  Colormap colormap_ = 0;
  ::Window window_ = 0;
  GC gc_ = nullptr;
  Atom compositor_ = None;
  bool composited_ = false;
  int width_ = 0;
  int left_ = 0;
  int top_ = 0;
  Image frame_;
  std::vector<std::uint32_t> pixels_;
  std::vector<XRectangle> rectangles_;
};

}  // namespace

std::unique_ptr<Window> OpenWindow() {
  auto window = std::make_unique<X11Window>();
  if (!window->Open()) return nullptr;
  return window;
}

}  // namespace quillmere::indicator
