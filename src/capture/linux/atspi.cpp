#include "capture/linux/atspi.hpp"

#include <atspi/atspi.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>

#include "base/linux/x11_close.hpp"
#include "base/text.hpp"

namespace quillmere::capture::linux_atspi {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What every Field shares with its tracker: the call limits, the main context the events run
// on, and the X display asked for window origins.
class Session {
 public:
  explicit Session(GMainContext* context) : context_(context) {}
  ~Session() {
    if (display_) base::x11::CloseDisplay(display_);
  }

  CallLimits limits;

  GMainContext* Context() const { return context_; }

  // Readies one call: fails at once after the deadline, else lets it wait at most limit (and
  // never past the deadline).
  std::optional<Error> Begin(base::Duration limit) {
    if (limits.deadline) {
      auto left = *limits.deadline - Clock::now();
      if (left <= base::Duration::zero()) return Error::Platform("AT-SPI: the request ran out of time");
      limit = std::min(limit, left);
    }
    auto ms = std::max<long long>(1, std::chrono::ceil<milliseconds>(limit).count());
    if (ms != timeoutMs_) {
      atspi_set_timeout(static_cast<gint>(ms), static_cast<gint>(ms));
      timeoutMs_ = ms;
    }
    return std::nullopt;
  }

  Display* X() {
    if (!display_ && !displayTried_) {
      displayTried_ = true;
      display_ = XOpenDisplay(nullptr);
    }
    return display_;
  }

  // GDK_SCALE (GTK) or QT_SCALE_FACTOR (Qt) of a process; 1 when it sets none.
  double Scale(std::int32_t pid, std::string_view toolkit);

  // Applications (by bus name) that place things only in window coordinates (GTK 4), and their
  // windows' origins, kept for a moment.
  std::map<std::string, bool> windowOnly;
  std::map<std::string, std::pair<Clock::time_point, std::optional<std::pair<double, double>>>> origins;
  // The process behind each bus name: a name is never given to another connection.
  std::map<std::string, std::int32_t> processes;
  // When each accessible (by its key) last reported gaining the focus, and each application (by
  // bus name) a window becoming inactive, as the events came in.
  std::map<std::string, Clock::time_point> focusGains;
  std::map<std::string, Clock::time_point> deactivations;

 private:
  GMainContext* context_;
  long long timeoutMs_ = -1;
  Display* display_ = nullptr;
  bool displayTried_ = false;
  std::map<std::pair<std::int32_t, std::string>, double> scales_;
};

namespace {

Error platformError(std::string_view what, GError* error) {
  std::string message = "AT-SPI: ";
  message += what;
  if (error && error->message) {
    message += ": ";
    message += error->message;
  }
  if (error) g_error_free(error);
  return Error::Platform(std::move(message));
}

// What a call that failed may still have handed over.
void release(AtspiTextRange* range) { g_boxed_free(ATSPI_TYPE_TEXT_RANGE, range); }
void release(GHashTable* table) { g_hash_table_unref(table); }
void release(AtspiAccessible* accessible) { g_object_unref(accessible); }
void release(AtspiStateSet* states) { g_object_unref(states); }
void release(void* memory) { g_free(memory); }  // strings, rectangles, ranges

// One libatspi call that takes a GError: within the limits, its failure as an error.
template <class F>
auto callAtspi(Session& session, std::string_view what, F&& f, std::optional<base::Duration> limit = {})
    -> Result<std::invoke_result_t<F, GError**>> {
  if (auto e = session.Begin(limit.value_or(session.limits.perCall))) return std::unexpected(*e);
  GError* error = nullptr;
  auto value = f(&error);
  if (error) {
    if constexpr (std::is_pointer_v<decltype(value)>) {
      if (value) release(value);
    }
    return std::unexpected(platformError(what, error));
  }
  return value;
}

std::string takeString(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// Offsets in UTF-8 text, by characters.
std::size_t byteOfCharacter(std::string_view text, std::size_t characters) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < characters && i < text.size(); ++n) i += base::DecodeRune(text, i).second;
  return i;
}

template <class T>
struct Unref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using Ref = std::unique_ptr<T, Unref<T>>;

std::optional<Rect> nonEmpty(const AtspiRect* r) {
  if (!r || (r->width == 0 && r->height == 0)) return std::nullopt;
  // Right-to-left text may come with a negative width.
  Rect rect{double(r->x), double(r->y), double(r->width), double(r->height)};
  if (rect.Width < 0) rect.X += rect.Width, rect.Width = -rect.Width;
  if (rect.Height < 0) rect.Y += rect.Height, rect.Height = -rect.Height;
  return rect;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::optional<std::string> environValue(std::int32_t pid, std::string_view name) {
  std::string all = readFile("/proc/" + std::to_string(pid) + "/environ");
  std::size_t i = 0;
  while (i < all.size()) {
    auto end = all.find('\0', i);
    if (end == std::string::npos) end = all.size();
    std::string_view entry(all.data() + i, end - i);
    if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
    i = end + 1;
  }
  return std::nullopt;
}


// X errors while asking about windows that may go away are answers, not reasons to stop.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

std::vector<unsigned long> cardinals(Display* display, Window window, const char* name) {
  std::vector<unsigned long> out;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Atom atom = XInternAtom(display, name, False);
  if (XGetWindowProperty(display, window, atom, 0, 1024, False, AnyPropertyType, &type, &format, &count, &after,
                         &data) == 0 &&
      data) {
    if (format == 32) {
      auto* values = reinterpret_cast<unsigned long*>(data);
      out.assign(values, values + count);
    }
    XFree(data);
  }
  return out;
}

std::string windowName(Display* display, Window window) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string name;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), 0, 4096, False,
                         XInternAtom(display, "UTF8_STRING", False), &type, &format, &count, &after, &data) == 0 &&
      data) {
    name.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return name;
}

// The screen position of the visible corner of a process's top-level window: the X window of
// the process (the one titled title when it has several), moved in by the shadow or border that
// client-side decorations draw around the frame.
std::optional<std::pair<double, double>> windowOrigin(Display* display, std::int32_t pid, const std::string& title,
                                                      int frameWidth, int frameHeight) {
  if (!display) return std::nullopt;
  auto old = XSetErrorHandler(ignoreXError);
  Window root = DefaultRootWindow(display);
  std::vector<Window> matches;
  for (unsigned long w : cardinals(display, root, "_NET_CLIENT_LIST")) {
    auto owner = cardinals(display, w, "_NET_WM_PID");
    if (!owner.empty() && static_cast<std::int32_t>(owner[0]) == pid) matches.push_back(w);
  }
  std::optional<Window> chosen;
  if (matches.size() == 1) chosen = matches[0];
  for (Window w : matches) {
    if (!chosen && windowName(display, w) == title) chosen = w;
  }
  std::optional<std::pair<double, double>> origin;
  if (chosen) {
    int x = 0, y = 0;
    Window child = 0;
    if (XTranslateCoordinates(display, *chosen, root, 0, 0, &x, &y, &child)) {
      auto frame = cardinals(display, *chosen, "_GTK_FRAME_EXTENTS");  // left, right, top, bottom
      XWindowAttributes attributes{};
      if (frame.size() == 4) {
        x += static_cast<int>(frame[0]);
        y += static_cast<int>(frame[2]);
      } else if (frameWidth > 0 && frameHeight > 0 && XGetWindowAttributes(display, *chosen, &attributes)) {
        // Without a compositor the decorations keep an even border for resizing.
        x += std::max(0, (attributes.width - frameWidth) / 2);
        y += std::max(0, (attributes.height - frameHeight) / 2);
      }
      origin = std::pair<double, double>(x, y);
    }
  }
  XSync(display, False);
  XSetErrorHandler(old);
  return origin;
}

// The toolkit's name, asked of the accessible and, when it does not say (Qt, GTK 4), of its
// application.
Result<std::string> toolkitOf(Session& session, AtspiAccessible* accessible) {
  auto name = callAtspi(session, "toolkit", [&](GError** e) { return atspi_accessible_get_toolkit_name(accessible, e); });
  if (!name) return std::unexpected(name.error());
  std::string toolkit = takeString(*name);
  if (toolkit.empty()) {
    auto app = callAtspi(session, "application", [&](GError** e) { return atspi_accessible_get_application(accessible, e); });
    if (app && *app) {
      auto rootName = callAtspi(session, "toolkit", [&](GError** e) { return atspi_accessible_get_toolkit_name(*app, e); });
      if (rootName) toolkit = takeString(*rootName);
      g_object_unref(*app);
    }
  }
  return toolkit;
}

// The process that owns an accessible, asked of the bus once per application.
Result<std::int32_t> processOf(Session& session, AtspiAccessible* accessible) {
  auto* object = ATSPI_OBJECT(accessible);
  std::string bus = object->app && object->app->bus_name ? object->app->bus_name : "";
  if (auto it = session.processes.find(bus); !bus.empty() && it != session.processes.end()) return it->second;
  auto pid = callAtspi(session, "process id", [&](GError** e) { return atspi_accessible_get_process_id(accessible, e); });
  if (!pid) return std::unexpected(pid.error());
  auto value = static_cast<std::int32_t>(*pid);
  if (!bus.empty() && value > 0) {
    if (session.processes.size() > 1024) session.processes.clear();
    session.processes[bus] = value;
  }
  return value;
}

bool hasState(Session& session, AtspiAccessible* node, AtspiStateType type, bool* visible = nullptr) {
  auto set = callAtspi(session, "states", [&](GError**) { return atspi_accessible_get_state_set(node); });
  if (!set || !*set) return false;
  bool has = atspi_state_set_contains(*set, type);
  if (visible) *visible = atspi_state_set_contains(*set, ATSPI_STATE_VISIBLE);
  g_object_unref(*set);
  return has;
}

// The events the tracker follows: focus gains, and windows becoming inactive.
constexpr const char* kFocused = "object:state-changed:focused";
constexpr const char* kDeactivated = "window:deactivate";
constexpr milliseconds kFocusSettle{100};
constexpr milliseconds kOriginKept{500};
constexpr milliseconds kSelectionShown{1000};
constexpr milliseconds kFocusAwaited{2000};
constexpr int kWalkLimit = 20000;
constexpr milliseconds kWalkAgain{1000};

}  // namespace

double Session::Scale(std::int32_t pid, std::string_view toolkit) {
  std::string variable = toolkit == "Qt" ? "QT_SCALE_FACTOR" : (toolkit == "GTK" || toolkit == "gtk") ? "GDK_SCALE" : "";
  if (variable.empty()) return 1;
  auto key = std::pair(pid, variable);
  if (auto it = scales_.find(key); it != scales_.end()) return it->second;
  double scale = 1;
  if (auto value = environValue(pid, variable)) {
    char* end = nullptr;
    double v = std::strtod(value->c_str(), &end);
    if (end != value->c_str() && std::isfinite(v) && v >= 1 && v <= 8) scale = v;
  }
  scales_[key] = scale;
  return scale;
}

// ---------------------------------------------------------------------------------------------
// Field

Field::Field(std::shared_ptr<Session> session, _AtspiAccessible* accessible)
    : session_(std::move(session)), accessible_(accessible) {
  if (accessible_) g_object_ref(accessible_);
}

Field::Field(const Field& other) : Field(other.session_, other.accessible_) {}

Field& Field::operator=(const Field& other) {
  if (this != &other) {
    if (other.accessible_) g_object_ref(other.accessible_);
    if (accessible_) g_object_unref(accessible_);
    accessible_ = other.accessible_;
    session_ = other.session_;
  }
  return *this;
}

Field::~Field() {
  if (accessible_) g_object_unref(accessible_);
}

std::string Field::Key() const {
  auto* object = ATSPI_OBJECT(accessible_);
  std::string bus = object->app && object->app->bus_name ? object->app->bus_name : "";
  return "[" + bus + " " + (object->path ? object->path : "") + "]";
}

bool Field::SameAs(const Field& other) const {
  return accessible_ == other.accessible_ || Key() == other.Key();
}

Result<std::int32_t> Field::ProcessId() { return processOf(*session_, accessible_); }

Result<std::string> Field::RoleName() {
  auto role = callAtspi(*session_, "role", [&](GError** e) { return atspi_accessible_get_role(accessible_, e); });
  if (!role) return std::unexpected(role.error());
  return takeString(atspi_role_get_name(*role));
}

Result<Kind> Field::FieldKind() {
  auto role = callAtspi(*session_, "role", [&](GError** e) { return atspi_accessible_get_role(accessible_, e); });
  if (!role) return std::unexpected(role.error());
  switch (*role) {
    case ATSPI_ROLE_ENTRY:
      return Kind::Entry;
    case ATSPI_ROLE_PASSWORD_TEXT:
      return Kind::Password;
    case ATSPI_ROLE_TEXT:
      return Kind::Text;
    case ATSPI_ROLE_PARAGRAPH:
      return Kind::Paragraph;
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_FRAME:
      return Kind::Document;
    case ATSPI_ROLE_TERMINAL:
      return Kind::Terminal;
    case ATSPI_ROLE_SECTION:
      return Kind::Section;
    case ATSPI_ROLE_COMBO_BOX:
      return Kind::ComboBox;
    default:
      return Kind::Other;
  }
}

Result<States> Field::StateSet() {
  auto set = callAtspi(*session_, "states", [&](GError**) { return atspi_accessible_get_state_set(accessible_); });
  if (!set) return std::unexpected(set.error());
  if (!*set) return std::unexpected(Error::Platform("AT-SPI: no states"));
  Ref<AtspiStateSet> states(*set);
  States out;
  out.editable = atspi_state_set_contains(states.get(), ATSPI_STATE_EDITABLE);
  out.readOnly = !out.editable || atspi_state_set_contains(states.get(), ATSPI_STATE_READ_ONLY);
  out.multiLine = atspi_state_set_contains(states.get(), ATSPI_STATE_MULTI_LINE);
  out.focused = atspi_state_set_contains(states.get(), ATSPI_STATE_FOCUSED);
  return out;
}

Result<std::string> Field::Toolkit() { return toolkitOf(*session_, accessible_); }

std::string Field::ClassAttribute() {
  auto attributes =
      callAtspi(*session_, "attributes", [&](GError** e) { return atspi_accessible_get_attributes(accessible_, e); });
  if (!attributes || !*attributes) return {};
  std::string out;
  if (auto* value = static_cast<const char*>(g_hash_table_lookup(*attributes, "class"))) out = value;
  g_hash_table_unref(*attributes);
  return out;
}

Result<std::string> Field::Name() {
  auto name = callAtspi(*session_, "name", [&](GError** e) { return atspi_accessible_get_name(accessible_, e); });
  if (!name) return std::unexpected(name.error());
  return takeString(*name);
}

Result<std::string> Field::Description() {
  auto text =
      callAtspi(*session_, "description", [&](GError** e) { return atspi_accessible_get_description(accessible_, e); });
  if (!text) return std::unexpected(text.error());
  return takeString(*text);
}

bool Field::OffersText() {
  Ref<AtspiText> text(atspi_accessible_get_text_iface(accessible_));
  return text != nullptr;
}

bool Field::OffersEditableText() {
  Ref<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(accessible_));
  if (!editable) return false;
  // Chromium answers FALSE and writes nothing; Gecko answers TRUE to insert_text, delete_text
  // and set_text_contents, in a page and in its own address bar alike, and writes nothing either.
  auto toolkit = Toolkit();
  return toolkit && *toolkit != "Chromium" && *toolkit != "Gecko";
}

// Where a toolkit's rectangles land on the screen: GTK 4 cannot give screen coordinates, so its
// window coordinates are moved by the window's origin; GDK_SCALE and Qt's scale factor make
// logical pixels physical.
namespace {

struct Placement {
  std::string bus;
  std::int32_t pid = 0;
  AtspiCoordType type = ATSPI_COORD_TYPE_SCREEN;
  double originX = 0, originY = 0;
  double scale = 1;
  bool terminal = false;
};

struct Frame {
  std::string title;
  int width = 0, height = 0;  // in window coordinates
};

// The top-level window around an accessible, as the application describes it.
Frame frameOf(Session& session, AtspiAccessible* accessible) {
  Ref<AtspiAccessible> node(ATSPI_ACCESSIBLE(g_object_ref(accessible)));
  for (int depth = 0; depth < 64 && node; ++depth) {
    auto parent = callAtspi(session, "parent", [&](GError** e) { return atspi_accessible_get_parent(node.get(), e); });
    if (!parent || !*parent) break;
    Ref<AtspiAccessible> up(*parent);
    auto role = callAtspi(session, "role", [&](GError** e) { return atspi_accessible_get_role(up.get(), e); });
    if (role && *role == ATSPI_ROLE_APPLICATION) {
      Frame frame;
      auto name = callAtspi(session, "name", [&](GError** e) { return atspi_accessible_get_name(node.get(), e); });
      if (name) frame.title = takeString(*name);
      Ref<AtspiComponent> component(atspi_accessible_get_component_iface(node.get()));
      if (component) {
        auto extents = callAtspi(session, "frame", [&](GError** e) {
          return atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_WINDOW, e);
        });
        if (extents && *extents) {
          frame.width = (*extents)->width;
          frame.height = (*extents)->height;
          g_free(*extents);
        }
      }
      return frame;
    }
    node = std::move(up);
  }
  return {};
}

Result<Placement> placementOf(Session& session, AtspiAccessible* accessible) {
  Placement p;
  auto toolkit = toolkitOf(session, accessible);
  std::string name = toolkit ? *toolkit : std::string();
  auto pid = processOf(session, accessible);
  if (!pid) return std::unexpected(pid.error());
  p.pid = *pid;
  auto role = callAtspi(session, "role", [&](GError** e) { return atspi_accessible_get_role(accessible, e); });
  p.terminal = role && *role == ATSPI_ROLE_TERMINAL;
  p.scale = session.Scale(p.pid, name);
  auto* object = ATSPI_OBJECT(accessible);
  p.bus = object->app && object->app->bus_name ? object->app->bus_name : "";
  // GTK 4 has no screen coordinates: its text says so, its components answer window ones.
  if (name == "GTK") session.windowOnly[p.bus] = true;
  if (session.windowOnly[p.bus]) {
    auto& kept = session.origins[p.bus];
    if (!kept.second || Clock::now() - kept.first > kOriginKept) {
      auto frame = frameOf(session, accessible);
      kept = {Clock::now(), windowOrigin(session.X(), p.pid, frame.title, frame.width, frame.height)};
    }
    if (!kept.second) return std::unexpected(Error::Platform("AT-SPI: the field's window is not on the screen"));
    p.type = ATSPI_COORD_TYPE_WINDOW;
    p.originX = kept.second->first;
    p.originY = kept.second->second;
  }
  return p;
}

// A rectangle asked for in screen coordinates, or, from an application that has none (GTK 4),
// in window coordinates moved by the window's origin. get(type, error) makes the call.
template <class Get>
Result<Rect> placedRect(Session& session, AtspiAccessible* accessible, std::string_view what, Get&& get,
                        std::optional<Placement>* used = nullptr) {
  auto placement = placementOf(session, accessible);
  if (!placement) return std::unexpected(placement.error());
  auto extents = callAtspi(session, what, [&](GError** e) { return get(placement->type, e); });
  if (!extents && placement->type == ATSPI_COORD_TYPE_SCREEN &&
      extents.error().Text().find("Unsupported coordinate") != std::string::npos) {
    session.windowOnly[placement->bus] = true;
    placement = placementOf(session, accessible);
    if (!placement) return std::unexpected(placement.error());
    extents = callAtspi(session, what, [&](GError** e) { return get(placement->type, e); });
  }
  if (!extents) return std::unexpected(extents.error());
  auto rect = nonEmpty(*extents);
  g_free(*extents);
  if (!rect) return std::unexpected(Error::Platform("AT-SPI: no place on the screen for the " + std::string(what)));
  if (used) *used = *placement;
  return *rect;
}

Rect place(const Placement& p, Rect r) {
  return Rect{p.originX + r.X * p.scale, p.originY + r.Y * p.scale, r.Width * p.scale, r.Height * p.scale};
}

}  // namespace

Result<Rect> Field::Extents() {
  Ref<AtspiComponent> component(atspi_accessible_get_component_iface(accessible_));
  if (!component) return std::unexpected(Error::Platform("AT-SPI: the field has no place on the screen"));
  std::optional<Placement> placement;
  auto rect = placedRect(*session_, accessible_, "field", [&](AtspiCoordType type, GError** e) {
    return atspi_component_get_extents(component.get(), type, e);
  }, &placement);
  if (!rect) return rect;
  return place(*placement, *rect);
}

namespace {

Result<Ref<AtspiText>> textOf(AtspiAccessible* accessible) {
  Ref<AtspiText> text(atspi_accessible_get_text_iface(accessible));
  if (!text) return std::unexpected(Error::Platform("AT-SPI: the field offers no text"));
  return text;
}

}  // namespace

namespace {

int toNative(const std::optional<std::string>& units, int characters) {
  if (!units || characters < 0) return characters;
  return static_cast<int>(Utf16Offset(*units, characters));
}

int fromNative(const std::optional<std::string>& units, int native) {
  if (!units || native < 0) return native;
  return CharacterOffset(*units, native);
}

}  // namespace

Result<std::optional<std::string>> Field::unitText() {
  auto toolkit = Toolkit();
  if (!toolkit) return std::unexpected(toolkit.error());
  if (*toolkit != "Qt") return std::optional<std::string>();
  auto all = nativeText(0, -1);
  if (!all) return std::unexpected(all.error());
  return std::optional<std::string>(std::move(*all));
}

Result<std::string> Field::nativeText(int start, int end) {
  auto text = textOf(accessible_);
  if (!text) return std::unexpected(text.error());
  auto value = callAtspi(*session_, "text", [&](GError** e) { return atspi_text_get_text(text->get(), start, end, e); });
  if (!value) return std::unexpected(value.error());
  return takeString(*value);
}

Result<int> Field::CharacterCount() {
  auto kind = FieldKind();
  auto toolkit = Toolkit();
  if ((kind && *kind == Kind::Terminal) || (toolkit && *toolkit == "Qt")) {
    // Terminals count bytes here and Qt UTF-16 code units: count the characters themselves.
    auto all = nativeText(0, -1);
    if (!all) return std::unexpected(all.error());
    return static_cast<int>(base::CodePoints(*all));
  }
  auto text = textOf(accessible_);
  if (!text) return std::unexpected(text.error());
  return callAtspi(*session_, "character count",
                   [&](GError** e) { return atspi_text_get_character_count(text->get(), e); });
}

Result<std::string> Field::Text(int start, int end) {
  auto units = unitText();
  if (!units) return std::unexpected(units.error());
  if (!*units) return nativeText(start, end);
  const std::string& all = **units;
  std::size_t from = byteOfCharacter(all, static_cast<std::size_t>(std::max(start, 0)));
  std::size_t to = end < 0 ? all.size() : byteOfCharacter(all, static_cast<std::size_t>(std::max(end, start)));
  return all.substr(from, to - from);
}

Result<int> Field::CaretOffset() {
  auto text = textOf(accessible_);
  if (!text) return std::unexpected(text.error());
  auto caret = callAtspi(*session_, "caret", [&](GError** e) { return atspi_text_get_caret_offset(text->get(), e); });
  if (!caret) return caret;
  auto units = unitText();
  if (!units) return std::unexpected(units.error());
  return fromNative(*units, *caret);
}

Result<std::vector<Span>> Field::Selections() {
  auto text = textOf(accessible_);
  if (!text) return std::unexpected(text.error());
  auto count =
      callAtspi(*session_, "selections", [&](GError** e) { return atspi_text_get_n_selections(text->get(), e); });
  if (!count) return std::unexpected(count.error());
  std::vector<Span> out;
  if (*count <= 0) return out;
  auto units = unitText();
  if (!units) return std::unexpected(units.error());
  // The browser places selections by characters but tells them with every character beyond
  // U+FFFF before them left out of the count: count them back in.
  std::optional<std::string> browserText;
  auto toolkit = Toolkit();
  if (toolkit && *toolkit == "Chromium") {
    auto all = nativeText(0, -1);
    if (!all) return std::unexpected(all.error());
    if (base::UTF16Length(*all) != base::CodePoints(*all)) browserText = std::move(*all);
  }
  auto fromBrowser = [&](int told, bool last) {
    if (!browserText) return told;
    int characters = 0, counted = 0;
    for (std::size_t i = 0; i < browserText->size();) {
      auto [c, n] = base::DecodeRune(*browserText, i);
      bool astral = c > 0xFFFF;
      if (counted == told && !(last && astral)) return characters;
      if (!astral) ++counted;
      ++characters;
      i += n;
    }
    return characters;
  };
  for (int i = 0; i < std::min(*count, 64); ++i) {
    auto range =
        callAtspi(*session_, "selection", [&](GError** e) { return atspi_text_get_selection(text->get(), i, e); });
    if (!range) return std::unexpected(range.error());
    if (!*range) continue;
    Span span{fromBrowser(fromNative(*units, std::min((*range)->start_offset, (*range)->end_offset)), false),
              fromBrowser(fromNative(*units, std::max((*range)->start_offset, (*range)->end_offset)), true), {}};
    g_free(*range);
    if (span.start < span.end) out.push_back(span);
  }
  return out;
}

Result<Span> Field::LineAt(int offset) {
  auto text = textOf(accessible_);
  if (!text) return std::unexpected(text.error());
  auto units = unitText();
  if (!units) return std::unexpected(units.error());
  const int native = toNative(*units, offset);
  // A line must hold the offset and start the text or follow a line break; GTK 4 answers with a
  // line that starts at the offset itself, Qt fails the newer call.
  auto take = [&](Result<AtspiTextRange*> got) -> std::optional<Span> {
    if (!got || !*got) return std::nullopt;
    AtspiTextRange* r = *got;
    std::optional<Span> span;
    if (r->start_offset >= 0 && r->start_offset <= native && r->end_offset >= r->start_offset) {
      span = Span{r->start_offset, r->end_offset, r->content ? r->content : ""};
    }
    g_boxed_free(ATSPI_TYPE_TEXT_RANGE, r);
    if (span && !span->text.empty() && span->text.find_first_of("\r\n") < span->text.size() - 1) span.reset();
    if (span && span->start > 0) {
      auto before = nativeText(span->start - 1, span->start);
      if (!before || (*before != "\n" && *before != "\r")) span.reset();
    }
    return span;
  };
  auto span = take(callAtspi(*session_, "line", [&](GError** e) {
    return atspi_text_get_string_at_offset(text->get(), native, ATSPI_TEXT_GRANULARITY_LINE, e);
  }));
  if (!span) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    span = take(callAtspi(*session_, "line", [&](GError** e) {
      return atspi_text_get_text_at_offset(text->get(), native, ATSPI_TEXT_BOUNDARY_LINE_START, e);
    }));
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  if (!span) {
    // Neither answer fits: the text between line breaks.
    return ParagraphAt(offset);
  }
  // Some toolkits leave the line break out of the line: put it in.
  if (span->text.empty() || (span->text.back() != '\n' && span->text.back() != '\r')) {
    auto next = nativeText(span->end, span->end + 1);
    if (next && (*next == "\n" || *next == "\r")) {
      span->text += *next;
      span->end += 1;
    }
  }
  span->start = fromNative(*units, span->start);
  span->end = fromNative(*units, span->end);
  return *span;
}

Result<Span> Field::ParagraphAt(int offset) {
  auto all = Text(0, -1);
  if (!all) return std::unexpected(all.error());
  const std::string& t = *all;
  std::size_t at = byteOfCharacter(t, static_cast<std::size_t>(std::max(offset, 0)));
  std::size_t begin = at == 0 ? std::string::npos : t.rfind('\n', at - 1);
  begin = begin == std::string::npos ? 0 : begin + 1;
  std::size_t end = t.find('\n', at);
  end = end == std::string::npos ? t.size() : end + 1;
  Span span;
  span.start = static_cast<int>(base::CodePoints(std::string_view(t).substr(0, begin)));
  span.text = t.substr(begin, end - begin);
  span.end = span.start + static_cast<int>(base::CodePoints(span.text));
  return span;
}

Result<Rect> Field::CharacterExtents(int offset) {
  auto text = textOf(accessible_);
  if (!text) return std::unexpected(text.error());
  auto units = unitText();
  if (!units) return std::unexpected(units.error());
  std::optional<Placement> placement;
  auto rect = placedRect(*session_, accessible_, "character", [&](AtspiCoordType type, GError** e) {
    return atspi_text_get_character_extents(text->get(), toNative(*units, offset), type, e);
  }, &placement);
  if (!rect) return rect;
  if (placement->terminal) {
    // A terminal places every character in one cell: wide characters before this one push it
    // further right, and a wide character takes two cells.
    auto line = LineAt(offset);
    if (line) {
      auto before = Text(line->start, offset);
      auto self = Text(offset, offset + 1);
      if (before && self) {
        int extra = 0;
        for (std::size_t i = 0; i < before->size();) {
          auto [c, n] = base::DecodeRune(*before, i);
          extra += CellWidth(c) - 1;
          i += n;
        }
        double cell = rect->Width;
        rect->X += extra * cell;
        if (!self->empty() && CellWidth(base::DecodeRune(*self, 0).first) == 2) rect->Width = 2 * cell;
      }
    }
  }
  if (units->has_value()) {
    if (auto top = qtLineTop(offset, *rect)) rect->Y = *top;
  }
  return place(*placement, *rect);
}

// Qt's plain text edits place every paragraph's lines as if the paragraph came first and leave
// out the document's margin, and their offset-at-point answers nothing. When a later paragraph's
// character stands as high as the first character of all, its top is estimated: Qt's default
// document margin (4) above the first line, and each paragraph before it counted as one line of
// the character's height plus one pixel of leading. Wrapped paragraphs, other fonts and other
// margins make this an estimate.
std::optional<double> Field::qtLineTop(int offset, const Rect& raw) {
  auto states = StateSet();
  auto units = unitText();
  auto text = textOf(accessible_);
  if (!states || !states->multiLine || !units || !*units || !text) return std::nullopt;
  const std::string& all = **units;
  std::size_t at = byteOfCharacter(all, static_cast<std::size_t>(std::max(offset, 0)));
  auto paragraphs = std::count(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(at), '\n');
  auto first = callAtspi(*session_, "character", [&](GError** e) {
    return atspi_text_get_character_extents(text->get(), 0, ATSPI_COORD_TYPE_SCREEN, e);
  });
  if (!first || !*first) return std::nullopt;
  bool sameTop = (*first)->y == static_cast<int>(raw.Y);
  g_free(*first);
  if (!sameTop) return std::nullopt;
  constexpr double kDocumentMargin = 4, kLeading = 1;
  return raw.Y + kDocumentMargin + static_cast<double>(paragraphs) * (raw.Height + kLeading);
}

Result<Rect> Field::RangeExtents(int start, int end) {
  if (end <= start + 1) return CharacterExtents(start);
  // From the first and the last character where the range's own rectangle is not to be had (a
  // terminal's cells, GTK 4's range call) or not to be trusted (Qt's paragraphs).
  auto fromCharacters = [&]() -> Result<Rect> {
    auto first = CharacterExtents(start);
    if (!first) return first;
    auto last = CharacterExtents(end - 1);
    if (!last || last->Y != first->Y) return first;
    double right = std::max(first->X + first->Width, last->X + last->Width);
    double left = std::min(first->X, last->X);
    return Rect{left, first->Y, right - left, std::max(first->Height, last->Height)};
  };
  auto kind = FieldKind();
  auto toolkit = Toolkit();
  if ((kind && *kind == Kind::Terminal) || (toolkit && *toolkit == "Qt")) return fromCharacters();
  auto text = textOf(accessible_);
  if (!text) return std::unexpected(text.error());
  std::optional<Placement> placement;
  auto rect = placedRect(*session_, accessible_, "range", [&](AtspiCoordType type, GError** e) {
    return atspi_text_get_range_extents(text->get(), start, end, type, e);
  }, &placement);
  if (!rect) return fromCharacters();
  return place(*placement, *rect);
}

Result<Rect> Field::CaretRectangle(int offset) {
  if (offset > 0) {
    auto before = Text(offset - 1, offset);
    if (before && *before != "\n" && *before != "\r") {
      if (auto r = CharacterExtents(offset - 1)) return Rect{r->X + r->Width, r->Y, 1, r->Height};
    }
  }
  auto r = CharacterExtents(offset);
  if (!r) return r;
  return Rect{r->X, r->Y, 1, r->Height};
}

Result<bool> Field::Replace(int start, int end, std::string_view replacement) {
  if (!OffersEditableText()) return false;
  Ref<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(accessible_));
  auto toolkit = Toolkit();
  if (!toolkit) return std::unexpected(toolkit.error());
  std::string text(replacement);
  auto units = unitText();
  if (!units) return std::unexpected(units.error());
  const int from = toNative(*units, start), to = toNative(*units, end);
  // Qt counts the length in UTF-16 code units, GTK in bytes.
  auto lengthOf = [&](const std::string& s) {
    return static_cast<gint>(*toolkit == "Qt" ? base::UTF16Length(s) : s.size());
  };
  std::string old;
  if (end > start) {
    auto was = Text(start, end);
    if (!was) return std::unexpected(was.error());
    old = *was;
    auto deleted = callAtspi(*session_, "delete text", [&](GError** e) {
      return atspi_editable_text_delete_text(editable.get(), from, to, e);
    });
    if (!deleted) return std::unexpected(deleted.error());
    if (!*deleted) return false;  // refused without doing anything
  }
  if (text.empty()) return true;
  auto inserted = callAtspi(*session_, "insert text", [&](GError** e) {
    return atspi_editable_text_insert_text(editable.get(), from, text.c_str(), lengthOf(text), e);
  });
  if (inserted && *inserted) return true;
  if (end > start) {
    // Put back what was deleted rather than lose it.
    (void)callAtspi(*session_, "insert text", [&](GError** e) {
      return atspi_editable_text_insert_text(editable.get(), from, old.c_str(), lengthOf(old), e);
    });
    return std::unexpected(Error::Platform("AT-SPI: the field did not take the text"));
  }
  if (!inserted) return std::unexpected(inserted.error());
  return false;
}

namespace {

// Whether the top-level window around an accessible is the active one; true when that cannot be
// told.
bool windowActive(Session& session, AtspiAccessible* accessible) {
  Ref<AtspiAccessible> node(ATSPI_ACCESSIBLE(g_object_ref(accessible)));
  for (int depth = 0; depth < 64; ++depth) {
    auto parent = callAtspi(session, "parent", [&](GError** e) { return atspi_accessible_get_parent(node.get(), e); });
    if (!parent || !*parent) return true;
    Ref<AtspiAccessible> up(*parent);
    auto role = callAtspi(session, "role", [&](GError** e) { return atspi_accessible_get_role(up.get(), e); });
    if (!role) return true;
    if (*role == ATSPI_ROLE_APPLICATION) return hasState(session, node.get(), ATSPI_STATE_ACTIVE);
    node = std::move(up);
  }
  return true;
}

std::optional<Clock::time_point> timeOf(const std::map<std::string, Clock::time_point>& times, const std::string& key) {
  auto it = times.find(key);
  if (it == times.end()) return std::nullopt;
  return it->second;
}

// Waits, at most kFocusAwaited, until the field of key has reported gaining the focus since its
// window last became inactive, when that window is or was inactive; the focus events run
// meanwhile.
void awaitFocusBack(Session& session, AtspiAccessible* accessible, const std::string& key) {
  const auto asked = Clock::now();
  auto run = [&] {
    for (int i = 0; i < 64 && g_main_context_iteration(session.Context(), FALSE); ++i) {
    }
  };
  run();
  auto* object = ATSPI_OBJECT(accessible);
  const std::string bus = object->app && object->app->bus_name ? object->app->bus_name : "";
  auto lost = timeOf(session.deactivations, bus);
  auto gained = timeOf(session.focusGains, key);
  if (!lost || (gained && *gained > *lost)) {
    if (windowActive(session, accessible)) return;
    lost = asked;
  }
  const auto until = asked + kFocusAwaited;
  for (;;) {
    if (auto g = timeOf(session.focusGains, key); g && *g > *lost) return;
    if (Clock::now() >= until || session.Begin(session.limits.perCall)) return;
    g_usleep(10000);
    run();
  }
}

}  // namespace

Result<void> Field::Select(int start, int end) {
  auto text = textOf(accessible_);
  if (!text) return std::unexpected(text.error());
  auto units = unitText();
  if (!units) return std::unexpected(units.error());
  const int from = toNative(*units, start), to = toNative(*units, end);
  // Gecko's window is inactive while the keys of a grabbed shortcut are down. A selection made
  // then reaches the page but a text area or an input never reports it, and an editable region
  // puts its caret back at its start when the window is active again (whenever its selection
  // was made), as it reports the field's focus gain. There the selection waits for that gain.
  if (auto toolkit = Toolkit(); toolkit && *toolkit == "Gecko") awaitFocusBack(*session_, accessible_, Key());
  // Applications apply a selection after they answer (the browser), or never answer (GTK 4):
  // it counts once the field tells it, so that keys typed next land on it.
  auto shown = [&] {
    if (start == end) {
      auto caret = CaretOffset();
      auto selections = Selections();
      return caret && *caret == start && selections && selections->empty();
    }
    auto now = Selections();
    return now && now->size() == 1 && (*now)[0].start == start && (*now)[0].end == end;
  };
  auto awaitShown = [&]() -> bool {
    const auto until = Clock::now() + kSelectionShown;
    for (;;) {
      if (shown()) return true;
      if (Clock::now() >= until || session_->Begin(session_->limits.perCall)) return false;
      g_usleep(10000);
    }
  };
  if (start == end) {
    auto placed = callAtspi(*session_, "caret", [&](GError** e) {
      return atspi_text_set_caret_offset(text->get(), from, e);
    });
    if (!placed) return std::unexpected(placed.error());
    if (!*placed || !awaitShown()) return std::unexpected(Error::Platform("AT-SPI: the field did not move its caret"));
    return {};
  }
  auto count =
      callAtspi(*session_, "selections", [&](GError** e) { return atspi_text_get_n_selections(text->get(), e); });
  auto limit = session_->limits.select;
  auto done = count && *count > 0
                  ? callAtspi(*session_, "select", [&](GError** e) {
                      return atspi_text_set_selection(text->get(), 0, from, to, e);
                    }, limit)
                  : callAtspi(*session_, "select", [&](GError** e) {
                      return atspi_text_add_selection(text->get(), from, to, e);
                    }, limit);
  if ((!done || *done) && awaitShown()) return {};
  if (!done) return std::unexpected(done.error());
  return std::unexpected(Error::Platform("AT-SPI: the field did not take the selection"));
}

// ---------------------------------------------------------------------------------------------
// Tracker

struct Tracker::State {
  std::shared_ptr<Session> session;
  AtspiEventListener* listener = nullptr;
  std::optional<Field> current;
  std::optional<Field> pending;
  Clock::time_point pendingAt{};
  Clock::time_point lastWalk{};
  std::atomic<bool> woken{false};

  void Commit(bool force) {
    if (!pending) return;
    if (force || !current || Clock::now() - pendingAt >= kFocusSettle) {
      current = std::move(pending);
      pending.reset();
    }
  }
};

namespace {

// Focus gains, and windows becoming inactive.
void onEvent(AtspiEvent* event, void* data) {
  auto* state = static_cast<Tracker::State*>(data);
  if (event->type && std::string_view(event->type) == kDeactivated) {
    auto* object = event->source ? ATSPI_OBJECT(event->source) : nullptr;
    if (object && object->app && object->app->bus_name) {
      auto& lost = state->session->deactivations;
      if (lost.size() > 1024) lost.clear();
      lost[object->app->bus_name] = Clock::now();
    }
    g_boxed_free(ATSPI_TYPE_EVENT, event);
    return;
  }
  // Only gains count: a window that loses activation may never say so, and a loss may come
  // after the next field's gain.
  if (event->source && event->detail1 == 1) {
    state->pending.emplace(state->session, event->source);
    state->pendingAt = Clock::now();
    auto& gains = state->session->focusGains;
    if (gains.size() > 1024) gains.clear();
    gains[state->pending->Key()] = state->pendingAt;
  }
  g_boxed_free(ATSPI_TYPE_EVENT, event);
}

// The deepest focused accessible under node that offers text, else the deepest focused one
// (Qt marks a text edit's viewport focused too), walking visible nodes only.
void findFocused(Session& session, AtspiAccessible* node, int& budget, Ref<AtspiAccessible>& found,
                 Ref<AtspiAccessible>& foundText) {
  if (--budget < 0) return;
  bool visible = false;
  if (hasState(session, node, ATSPI_STATE_FOCUSED, &visible)) {
    found.reset(ATSPI_ACCESSIBLE(g_object_ref(node)));
    Ref<AtspiText> text(atspi_accessible_get_text_iface(node));
    if (text) foundText.reset(ATSPI_ACCESSIBLE(g_object_ref(node)));
  }
  if (!visible) return;
  auto count = callAtspi(session, "children", [&](GError** e) { return atspi_accessible_get_child_count(node, e); });
  if (!count) return;
  for (int i = 0; i < std::min(*count, 4096) && budget >= 0; ++i) {
    auto child = callAtspi(session, "child", [&](GError** e) { return atspi_accessible_get_child_at_index(node, i, e); });
    if (!child || !*child) continue;
    Ref<AtspiAccessible> held(*child);
    findFocused(session, held.get(), budget, found, foundText);
  }
}

// The focused field of the active window: walks the frames with the ACTIVE state only, since
// inactive browser windows keep their fields' FOCUSED state and hidden popups claim it too.
std::optional<Field> walkForFocus(const std::shared_ptr<Session>& session) {
  Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) return std::nullopt;
  auto apps = callAtspi(*session, "applications", [&](GError** e) { return atspi_accessible_get_child_count(desktop.get(), e); });
  if (!apps) return std::nullopt;
  int budget = kWalkLimit;
  for (int a = 0; a < *apps; ++a) {
    auto app = callAtspi(*session, "application",
                         [&](GError** e) { return atspi_accessible_get_child_at_index(desktop.get(), a, e); });
    if (!app || !*app) continue;
    Ref<AtspiAccessible> application(*app);
    auto frames = callAtspi(*session, "windows",
                            [&](GError** e) { return atspi_accessible_get_child_count(application.get(), e); });
    if (!frames) continue;
    for (int f = 0; f < std::min(*frames, 256); ++f) {
      auto frame = callAtspi(*session, "window", [&](GError** e) {
        return atspi_accessible_get_child_at_index(application.get(), f, e);
      });
      if (!frame || !*frame) continue;
      Ref<AtspiAccessible> window(*frame);
      if (!hasState(*session, window.get(), ATSPI_STATE_ACTIVE)) continue;
      Ref<AtspiAccessible> found, foundText;
      findFocused(*session, window.get(), budget, found, foundText);
      if (foundText) return Field(session, foundText.get());
      if (found) return Field(session, found.get());
    }
  }
  return std::nullopt;
}

GMainContext* sharedContext() {
  // libatspi is one per process; so is the context its messages are dispatched on.
  static GMainContext* context = g_main_context_new();
  return context;
}

}  // namespace

Tracker::Tracker() = default;

Result<std::unique_ptr<Tracker>> Tracker::Start() {
  if (!atspi_is_initialized()) {
    if (atspi_init() > 1) return std::unexpected(Error::Platform("AT-SPI: the accessibility bus cannot be reached"));
  }
  if (!atspi_get_a11y_bus()) return std::unexpected(Error::Platform("AT-SPI: the accessibility bus cannot be reached"));
  atspi_set_main_context(sharedContext());
  std::unique_ptr<Tracker> tracker(new Tracker());
  tracker->session_ = std::make_shared<Session>(sharedContext());
  tracker->state_ = std::make_unique<State>();
  tracker->state_->session = tracker->session_;
  tracker->state_->listener = atspi_event_listener_new(onEvent, tracker->state_.get(), nullptr);
  GError* error = nullptr;
  if (!atspi_event_listener_register(tracker->state_->listener, kFocused, &error) ||
      !atspi_event_listener_register(tracker->state_->listener, kDeactivated, &error)) {
    auto e = platformError("focus events", error);
    atspi_event_listener_deregister(tracker->state_->listener, kFocused, nullptr);
    g_object_unref(tracker->state_->listener);
    tracker->state_->listener = nullptr;
    return std::unexpected(e);
  }
  return tracker;
}

Tracker::~Tracker() {
  if (state_ && state_->listener) {
    atspi_event_listener_deregister(state_->listener, kFocused, nullptr);
    atspi_event_listener_deregister(state_->listener, kDeactivated, nullptr);
    g_object_unref(state_->listener);
  }
  // Events already queued for the listener are dropped with it.
  if (session_) {
    while (g_main_context_iteration(session_->Context(), FALSE)) {
    }
  }
}

Result<std::optional<Field>> Tracker::Focused() {
  for (int i = 0; i < 64 && g_main_context_iteration(session_->Context(), FALSE); ++i) {
  }
  state_->Commit(false);
  if (state_->current) {
    // A gain that went unheard (an application that was still joining the bus) leaves the field
    // followed without the focus: look again, now and then.
    auto states = state_->current->StateSet();
    if (states && states->focused) return state_->current;
    if (Clock::now() - state_->lastWalk < kWalkAgain) return state_->current;
  }
  if (auto e = session_->Begin(session_->limits.perCall)) return std::unexpected(*e);
  state_->lastWalk = Clock::now();
  auto found = walkForFocus(session_);
  if (found) state_->current = found;
  return state_->current;
}

void Tracker::Service(base::Duration timeout) {
  auto until = Clock::now() + timeout;
  GMainContext* context = session_->Context();
  while (!state_->woken.exchange(false)) {
    auto left = until - Clock::now();
    if (left <= base::Duration::zero()) break;
    GSource* timer = g_timeout_source_new(
        static_cast<guint>(std::max<long long>(1, std::chrono::ceil<milliseconds>(left).count())));
    g_source_set_callback(timer, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(timer, context);
    g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    state_->Commit(false);
  }
  state_->Commit(false);
}

void Tracker::Wake() {
  state_->woken = true;
  g_main_context_wakeup(session_->Context());
}

void Tracker::SetLimits(const CallLimits& limits) { session_->limits = limits; }

void Tracker::SetDeadline(std::optional<base::TimePoint> deadline) { session_->limits.deadline = deadline; }

void Tracker::Forget() {
  state_->current.reset();
  state_->pending.reset();
}

// ---------------------------------------------------------------------------------------------

bool ProcessElevated(std::int32_t pid) {
  struct stat info{};
  if (pid <= 0 || ::stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0) return false;
  return info.st_uid != ::getuid();
}

std::int64_t Utf16Offset(std::string_view text, int characters) {
  std::int64_t units = 0;
  std::size_t i = 0;
  for (int n = 0; n < characters && i < text.size(); ++n) {
    auto [c, len] = base::DecodeRune(text, i);
    units += c > 0xFFFF ? 2 : 1;
    i += len;
  }
  return units;
}

int CharacterOffset(std::string_view text, std::int64_t utf16) {
  std::int64_t units = 0;
  int characters = 0;
  for (std::size_t i = 0; i < text.size() && units < utf16;) {
    auto [c, len] = base::DecodeRune(text, i);
    units += c > 0xFFFF ? 2 : 1;
    ++characters;
    i += len;
  }
  return characters;
}

int CellWidth(char32_t c) {
  auto width = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_EAST_ASIAN_WIDTH);
  if (width == U_EA_WIDE || width == U_EA_FULLWIDTH) return 2;
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_PRESENTATION)) return 2;
  return 1;
}

}  // namespace quillmere::capture::linux_atspi
