#include "capture/linux/x11_keyboard.hpp"

#include <poll.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/text.hpp"

namespace quillmere::capture::linux_x11 {
namespace {

using Rep = base::Duration::rep;

// Per keycode: the steady time (in clock ticks) until which its key events are ours.
std::array<std::atomic<Rep>, 256> keycodeOurs{};
std::atomic<Rep> anyOurs{std::numeric_limits<Rep>::min()};
constexpr Rep kSending = std::numeric_limits<Rep>::max();

Rep ticks(base::TimePoint t) { return t.time_since_epoch().count(); }

void markSending(KeyCode code) {
  keycodeOurs[code].store(kSending);
  anyOurs.store(kSending);
}

// After the server has taken our events: they stay ours for the grace period.
void markSent(std::span<const KeyCode> codes) {
  const Rep until = ticks(std::chrono::steady_clock::now() + kOwnInputGrace);
  for (KeyCode code : codes) keycodeOurs[code].store(until);
  anyOurs.store(until);
}

// Where a keysym sits on the keyboard: its keycode and whether Shift is needed.
struct Place {
  KeyCode code = 0;
  bool shift = false;
};

// The key map of the moment: each keysym of the first two levels of the active group, the keys
// with no symbols, and the modifier keys we press ourselves.
class KeyMap {
 public:
  KeyMap(Display* display) {
    xkb_ = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    XkbStateRec state{};
    if (XkbGetState(display, XkbUseCoreKbd, &state) == Success) {
      group_ = state.group;
      lockedMods_ = state.locked_mods;
    }
    if (xkb_ == nullptr) return;
    for (int code = xkb_->max_key_code; code >= xkb_->min_key_code && code >= 8; --code) {
      const auto kc = static_cast<KeyCode>(code);
      const int groups = XkbKeyNumGroups(xkb_, kc);
      if (XkbKeyNumSyms(xkb_, kc) == 0 || groups == 0) {
        if (code <= 255) spare_.push_back(kc);
        continue;
      }
      // The active group, or the first when the key has fewer groups (as XKB wraps).
      const int group = group_ < groups ? group_ : 0;
      add(kc, group, 0, false);
      if (XkbKeyKeyType(xkb_, kc, group)->num_levels > 1 && shiftLevel(kc, group) == 1) add(kc, group, 1, true);
    }
  }
  ~KeyMap() {
    if (xkb_ != nullptr) XkbFreeKeyboard(xkb_, 0, True);
  }
  KeyMap(const KeyMap&) = delete;
  KeyMap& operator=(const KeyMap&) = delete;

  std::optional<Place> Find(KeySym sym) const {
    auto it = places_.find(sym);
    if (it == places_.end()) return std::nullopt;
    return it->second;
  }
  // A key that gives sym in any group at its first level, for chords (applications match their
  // shortcuts across groups).
  std::optional<KeyCode> AnyGroup(KeySym sym) const {
    if (auto p = Find(sym); p && !p->shift) return p->code;
    if (xkb_ == nullptr) return std::nullopt;
    for (int code = xkb_->min_key_code; code <= xkb_->max_key_code; ++code) {
      const auto kc = static_cast<KeyCode>(code);
      for (int g = 0; g < XkbKeyNumGroups(xkb_, kc); ++g) {
        if (XkbKeySymEntry(xkb_, kc, 0, g) == sym) return kc;
      }
    }
    return std::nullopt;
  }
  const std::vector<KeyCode>& Spare() const { return spare_; }
  bool CapsLocked() const { return (lockedMods_ & LockMask) != 0; }

 private:
  // The level Shift alone selects on the key (0 when the type has no entry for it).
  int shiftLevel(KeyCode kc, int group) const {
    const XkbKeyTypePtr type = XkbKeyKeyType(xkb_, kc, group);
    for (int i = 0; i < type->map_count; ++i) {
      const XkbKTMapEntryRec& entry = type->map[i];
      if (entry.active && entry.mods.mask == ShiftMask) return entry.level;
    }
    return 0;
  }
  void add(KeyCode kc, int group, int level, bool shift) {
    const KeySym sym = XkbKeySymEntry(xkb_, kc, level, group);
    if (sym == NoSymbol) return;
    auto [it, inserted] = places_.try_emplace(sym, Place{kc, shift});
    // An unshifted place wins over a shifted one; otherwise the lower keycode (the loop runs
    // downwards).
    if (!inserted && (shift == it->second.shift || !shift)) it->second = Place{kc, shift};
  }

  XkbDescPtr xkb_ = nullptr;
  int group_ = 0;
  unsigned lockedMods_ = 0;
  std::unordered_map<KeySym, Place> places_;
  std::vector<KeyCode> spare_;  // highest first
};

// The keysym that types a character: Latin-1 characters are their own keysyms, others are
// 0x1000000 plus the code point.
KeySym keysymFor(char32_t c) {
  if (c == U'\t') return XK_Tab;
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
  return 0x1000000 + c;
}

// The characters of the typed form: no line breaks, no control characters except TAB.
bool typed(char32_t c) {
  if (c == U'\t') return true;
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return false;
  return c != 0x2028 && c != 0x2029;
}

class Sender {
 public:
  Sender(Display* display) : display_(display) {}
  void Key(KeyCode code, bool down) {
    if (code == 0) {
      ok_ = false;
      return;
    }
    markSending(code);
    if (std::find(used_.begin(), used_.end(), code) == used_.end()) used_.push_back(code);
    if (!XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime)) ok_ = false;
  }
  void Tap(KeyCode code, std::optional<KeyCode> shift) {
    if (shift) Key(*shift, true);
    Key(code, true);
    Key(code, false);
    if (shift) Key(*shift, false);
  }
  // Waits until the server has taken everything sent.
  void Sync() { XSync(display_, False); }
  void Done() {
    Sync();
    markSent(used_);
  }
  bool Ok() const { return ok_; }

 private:
  Display* display_;
  std::vector<KeyCode> used_;
  bool ok_ = true;
};

KeyCode codeOf(Display* display, KeySym sym) { return XKeysymToKeycode(display, sym); }

// Asks the active window's program to answer a _NET_WM_PING and waits for the answer: a program
// answers once it has read everything sent to it before, so the key map changes and the keys
// before the ping have been taken in. False when the program offers no ping or did not answer
// within limit.
bool pingActiveWindow(Display* display, std::chrono::milliseconds limit) {
  static std::atomic<long> tokens{1};
  const Window root = XDefaultRootWindow(display);
  const Atom activeAtom = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  const Atom protocolsAtom = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom pingAtom = XInternAtom(display, "_NET_WM_PING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  Window active = None;
  if (XGetWindowProperty(display, root, activeAtom, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr && format == 32 && count == 1) {
    active = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data != nullptr) XFree(data);
  if (active == None) return false;
  Atom* protocols = nullptr;
  int protocolCount = 0;
  bool pings = false;
  if (XGetWMProtocols(display, active, &protocols, &protocolCount)) {
    pings = std::find(protocols, protocols + protocolCount, pingAtom) != protocols + protocolCount;
    XFree(protocols);
  }
  if (!pings) return false;

  // The answer goes to the root window, to those who listen for its children's changes.
  XSelectInput(display, root, SubstructureNotifyMask);
  const long token = tokens.fetch_add(1);
  XEvent ping{};
  ping.xclient.type = ClientMessage;
  ping.xclient.window = active;
  ping.xclient.message_type = protocolsAtom;
  ping.xclient.format = 32;
  ping.xclient.data.l[0] = static_cast<long>(pingAtom);
  ping.xclient.data.l[1] = token;
  ping.xclient.data.l[2] = static_cast<long>(active);
  XSendEvent(display, active, False, NoEventMask, &ping);
  XFlush(display);
  const auto end = std::chrono::steady_clock::now() + limit;
  bool answered = false;
  while (!answered) {
    while (!answered && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      answered = event.type == ClientMessage && event.xclient.message_type == protocolsAtom &&
                 static_cast<Atom>(event.xclient.data.l[0]) == pingAtom && event.xclient.data.l[1] == token;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (answered || left.count() <= 0) break;
    pollfd fd{.fd = ConnectionNumber(display), .events = POLLIN, .revents = 0};
    ::poll(&fd, 1, static_cast<int>(std::min<long>(left.count() + 1, 50)));
  }
  XSelectInput(display, root, NoEventMask);
  XSync(display, True);  // and drop what came meanwhile
  return answered;
}

// Gives the focused program time to take in a change of the key map and the keys before it:
// until it answers a ping, else a fixed pause. A program that once did not answer is not asked
// again during the same typing (pings is cleared).
void settle(Display* display, bool& pings) {
  if (pings && pingActiveWindow(display, kPingLimit)) return;
  pings = false;
  std::this_thread::sleep_for(kRemapPause);
}

}  // namespace

bool IsOwnKeystroke(unsigned keycode, base::TimePoint at) {
  if (keycode > 255) return false;
  return ticks(at) <= keycodeOurs[keycode].load();
}

base::TimePoint OwnInputUntil() {
  const Rep until = anyOurs.load();
  if (until == std::numeric_limits<Rep>::min()) return {};
  if (until == kSending) return base::TimePoint::max();
  return base::TimePoint(base::Duration(until));
}

std::unique_ptr<XTestKeyboard> XTestKeyboard::Open(std::string* error) {
  auto display = X11Display::Open(error);
  if (!display) return nullptr;
  int event = 0;
  int errorBase = 0;
  int major = 0;
  int minor = 0;
  if (!XTestQueryExtension(display->get(), &event, &errorBase, &major, &minor)) {
    if (error != nullptr) *error = "the X server has no XTEST extension";
    return nullptr;
  }
  int xkbMajor = XkbMajorVersion;
  int xkbMinor = XkbMinorVersion;
  int opcode = 0;
  if (!XkbQueryExtension(display->get(), &opcode, &event, &errorBase, &xkbMajor, &xkbMinor)) {
    if (error != nullptr) *error = "the X server has no XKEYBOARD extension";
    return nullptr;
  }
  return std::unique_ptr<XTestKeyboard>(new XTestKeyboard(std::move(display)));
}

bool XTestKeyboard::ModifiersHeld() {
  std::lock_guard lock(mu_);
  Display* display = display_->get();
  if (display_->Lost()) return false;
  // Every key that gives one of these keysyms at any level. AltGr (the right Alt key, which X
  // calls ISO_Level3_Shift) counts as Alt.
  static constexpr KeySym kModifiers[] = {XK_Shift_L, XK_Shift_R, XK_Control_L, XK_Control_R,     XK_Alt_L,
                                          XK_Alt_R,   XK_Meta_L,  XK_Meta_R,    XK_Super_L,       XK_Super_R,
                                          XK_Hyper_L, XK_Hyper_R, XK_ISO_Level3_Shift, XK_Mode_switch};
  int minCode = 0;
  int maxCode = 0;
  XDisplayKeycodes(display, &minCode, &maxCode);
  int perCode = 0;
  KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
  char keys[32] = {};
  XQueryKeymap(display, keys);
  bool held = false;
  if (syms != nullptr) {
    for (int code = minCode; code <= maxCode && !held; ++code) {
      if ((keys[code / 8] & (1 << (code % 8))) == 0) continue;
      for (int i = 0; i < perCode && !held; ++i) {
        const KeySym sym = syms[(code - minCode) * perCode + i];
        held = std::find(std::begin(kModifiers), std::end(kModifiers), sym) != std::end(kModifiers);
      }
    }
    XFree(syms);
  }
  return held;
}

bool XTestKeyboard::Type(int backspaces, std::string_view text) {
  std::lock_guard lock(mu_);
  Display* display = display_->get();
  if (display_->Lost()) return false;
  ErrorTrap trap(*display_);
  const KeyMap map(display);
  Sender send(display);

  // Caps Lock would turn our letters round: unlock it for the time of typing.
  const bool caps = map.CapsLocked();
  if (caps) XkbLockModifiers(display, XkbUseCoreKbd, LockMask, 0);

  std::optional<KeyCode> shift;
  if (const KeyCode code = codeOf(display, XK_Shift_L); code != 0) shift = code;
  const KeyCode backspace = codeOf(display, XK_BackSpace);
  for (int i = 0; i < backspaces; ++i) send.Tap(backspace, std::nullopt);

  // Characters not on the keyboard go through the spare keys, as many different ones at a time
  // as there are spare keys: the map is changed for a stretch of text, then the whole stretch is
  // typed, keys of the keyboard and spare keys alike.
  struct Stroke {
    KeyCode code = 0;
    bool shift = false;
  };
  const std::vector<KeyCode>& spare = map.Spare();
  std::vector<KeySym> remapped;  // the keysym on each spare key in this stretch
  std::vector<Stroke> stretch;
  std::vector<bool> spareUsed(spare.size(), false);
  bool pings = true;
  auto typeStretch = [&] {
    const bool changed = !remapped.empty();
    if (changed) {
      send.Sync();
      settle(display, pings);
    }
    for (const Stroke& s : stretch) send.Tap(s.code, s.shift ? shift : std::nullopt);
    if (changed) {
      send.Sync();
      settle(display, pings);
    }
    stretch.clear();
    remapped.clear();
  };

  std::size_t at = 0;
  while (at < text.size()) {
    const auto [c, length] = base::DecodeRune(text, at);
    at += length;
    if (!typed(c)) continue;
    const KeySym sym = keysymFor(c);
    if (auto place = map.Find(sym); place && (!place->shift || shift)) {
      stretch.push_back(Stroke{place->code, place->shift});
      continue;
    }
    auto same = std::find(remapped.begin(), remapped.end(), sym);
    if (same == remapped.end()) {
      if (spare.empty()) {
        stretch.push_back(Stroke{0, false});  // nothing to type it with: refused
        break;
      }
      if (remapped.size() == spare.size()) typeStretch();
      const std::size_t slot = remapped.size();
      KeySym pair[2] = {sym, sym};
      XChangeKeyboardMapping(display, spare[slot], 2, pair, 1);
      spareUsed[slot] = true;
      remapped.push_back(sym);
      same = remapped.end() - 1;
    }
    stretch.push_back(Stroke{spare[static_cast<std::size_t>(same - remapped.begin())], false});
  }
  typeStretch();

  // The spare keys get their emptiness back.
  for (std::size_t i = 0; i < spare.size(); ++i) {
    if (!spareUsed[i]) continue;
    KeySym none[1] = {NoSymbol};
    XChangeKeyboardMapping(display, spare[i], 1, none, 1);
  }
  if (caps) XkbLockModifiers(display, XkbUseCoreKbd, LockMask, LockMask);
  send.Done();
  return send.Ok() && !trap.Failed();
}

bool XTestKeyboard::Chord(std::span<const KeySymbol> keys) {
  std::lock_guard lock(mu_);
  Display* display = display_->get();
  if (display_->Lost()) return false;
  ErrorTrap trap(*display_);
  const KeyMap map(display);
  std::vector<KeyCode> codes;
  for (KeySymbol key : keys) {
    auto code = map.AnyGroup(key);
    if (!code) return false;
    codes.push_back(*code);
  }
  Sender send(display);
  for (KeyCode code : codes) send.Key(code, true);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) send.Key(*it, false);
  send.Done();
  return send.Ok() && !trap.Failed();
}

}  // namespace quillmere::capture::linux_x11
