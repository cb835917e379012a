#include "capture/linux/x11_clipboard.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <pthread.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "base/text.hpp"
#include "capture/linux/x11_display.hpp"

namespace quillmere::capture::linux_x11 {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A transfer in INCR steps that made no progress for this long is given up.
constexpr auto kTransferLimit = 2s;
// How long a clipboard manager may take to copy what we own when we stop.
constexpr auto kHandOverLimit = 2s;
// How long a caller waits for the serving thread to carry out a request.
constexpr auto kServeLimit = 2s;
// The most a target list may take: kMaxTargets different targets, each listed many times over.
constexpr std::size_t kMaxListBytes = 64 * 1024;
// The answer properties on our reader window. An answer given up in the middle of its INCR steps
// leaves its owner waiting for the property to be deleted; the next conversion goes to the next
// property, so that a late step of that owner cannot land in another owner's answer.
constexpr const char* kAnswerProperties[] = {"QUILLMERE_SELECTION", "QUILLMERE_SELECTION_1", "QUILLMERE_SELECTION_2",
                                             "QUILLMERE_SELECTION_3"};

// A password manager's content offers this target with the value kSecret (KDE's convention,
// honoured by clipboard managers): it is kept out of clipboard history. We neither save nor put
// back such content, and mark our own passing content the same way.
constexpr const char* kPasswordHint = "x-kde-passwordManagerHint";
constexpr std::string_view kSecret = "secret";

// Targets never saved: answers about the selection itself, or requests with side effects.
constexpr std::string_view kSkipped[] = {"TARGETS",          "TIMESTAMP",         "MULTIPLE",
                                         "DELETE",           "SAVE_TARGETS",      "INSERT_SELECTION",
                                         "INSERT_PROPERTY",  "LENGTH",            "CLIENT_WINDOW",
                                         "HOST_NAME",        "OWNER_OS",          "PROCESS",
                                         "TASK",             "USER",              "NAME",
                                         "LIST_LENGTH",      "_SAVE_TARGETS",     "CLIPBOARD_MANAGER"};

std::size_t itemSize(int format) { return format == 32 ? 4 : format == 16 ? 2 : 1; }

// Xlib hands 32-bit items as longs and 16-bit ones as shorts; we keep them as the protocol's
// 4 and 2 bytes.
std::string protocolBytes(const unsigned char* data, unsigned long count, int format) {
  std::string out;
  if (data == nullptr) return out;
  if (format == 32) {
    out.resize(count * 4);
    const auto* longs = reinterpret_cast<const long*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      const auto v = static_cast<std::uint32_t>(longs[i]);
      std::memcpy(out.data() + i * 4, &v, 4);
    }
  } else if (format == 16) {
    out.resize(count * 2);
    const auto* shorts = reinterpret_cast<const short*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      const auto v = static_cast<std::uint16_t>(shorts[i]);
      std::memcpy(out.data() + i * 2, &v, 2);
    }
  } else {
    out.assign(reinterpret_cast<const char*>(data), count);
  }
  return out;
}

// Sets a property from protocol bytes (the inverse of protocolBytes).
void changeProperty(Display* display, Window window, Atom property, Atom type, int format, std::string_view bytes,
                    int mode = PropModeReplace) {
  const std::size_t size = itemSize(format);
  const auto count = static_cast<int>(bytes.size() / size);
  if (format == 32) {
    std::vector<long> longs(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < longs.size(); ++i) {
      std::uint32_t v = 0;
      std::memcpy(&v, bytes.data() + i * 4, 4);
      longs[i] = static_cast<long>(v);
    }
    XChangeProperty(display, window, property, type, 32, mode, reinterpret_cast<const unsigned char*>(longs.data()),
                    count);
  } else if (format == 16) {
    std::vector<short> shorts(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < shorts.size(); ++i) {
      std::uint16_t v = 0;
      std::memcpy(&v, bytes.data() + i * 2, 2);
      shorts[i] = static_cast<short>(v);
    }
    XChangeProperty(display, window, property, type, 16, mode, reinterpret_cast<const unsigned char*>(shorts.data()),
                    count);
  } else {
    XChangeProperty(display, window, property, type, 8, mode, reinterpret_cast<const unsigned char*>(bytes.data()),
                    count);
  }
}

std::string latin1(std::string_view utf8) {
  std::string out;
  std::size_t at = 0;
  while (at < utf8.size()) {
    const auto [c, length] = base::DecodeRune(utf8, at);
    at += length;
    out.push_back(c <= 0xff ? static_cast<char>(static_cast<unsigned char>(c)) : '?');
  }
  return out;
}

std::string fromLatin1(std::string_view bytes) {
  std::string out;
  for (char c : bytes) base::AppendRune(out, static_cast<unsigned char>(c));
  return out;
}

// Waits for an event the predicate accepts, reading from the connection as events arrive;
// false at the deadline or when the connection is lost. Other events stay queued.
template <class Pred>
bool waitEvent(const X11Display& connection, XEvent* out, Clock::time_point deadline, Pred pred) {
  Display* display = connection.get();
  struct Context {
    Pred* pred;
  } context{&pred};
  auto check = [](Display*, XEvent* event, XPointer arg) -> Bool {
    return (*reinterpret_cast<Context*>(arg)->pred)(*event) ? True : False;
  };
  for (;;) {
    if (connection.Lost()) return false;
    if (XCheckIfEvent(display, out, check, reinterpret_cast<XPointer>(&context))) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{.fd = ConnectionNumber(display), .events = POLLIN, .revents = 0};
    ::poll(&fd, 1, static_cast<int>(std::min<long>(left.count() + 1, 100)));
    XEventsQueued(display, QueuedAfterReading);
  }
}

}  // namespace

class X11Clipboard::Impl {
 public:
  std::optional<std::string> Start() {
    std::string error;
    owner_ = X11Display::Open(&error);
    if (!owner_) return error;
    reader_ = X11Display::Open(&error);
    if (!reader_) return error;
    Display* od = owner_->get();
    int eventBase = 0;
    int errorBase = 0;
    if (!XFixesQueryExtension(od, &eventBase, &errorBase)) return "the X server has no XFIXES extension";
    int major = 0;
    int minor = 0;
    XFixesQueryVersion(od, &major, &minor);
    fixesEvent_ = eventBase + XFixesSelectionNotify;
    // Which program took our content is told by the X-Resource extension; without it, any.
    xres_ = XResQueryExtension(od, &eventBase, &errorBase) && XResQueryExtension(reader_->get(), &eventBase, &errorBase);

    clipboard_ = XInternAtom(od, "CLIPBOARD", False);
    targets_ = XInternAtom(od, "TARGETS", False);
    timestamp_ = XInternAtom(od, "TIMESTAMP", False);
    incr_ = XInternAtom(od, "INCR", False);
    utf8_ = XInternAtom(od, "UTF8_STRING", False);
    plainUtf8_ = XInternAtom(od, "text/plain;charset=utf-8", False);
    text_ = XInternAtom(od, "TEXT", False);
    timeProperty_ = XInternAtom(od, "QUILLMERE_TIME", False);
    manager_ = XInternAtom(od, "CLIPBOARD_MANAGER", False);
    saveTargets_ = XInternAtom(od, "SAVE_TARGETS", False);
    saveProperty_ = XInternAtom(od, "QUILLMERE_SAVE_TARGETS", False);
    for (std::size_t i = 0; i < std::size(kAnswerProperties); ++i) {
      answerProperties_[i] = XInternAtom(od, kAnswerProperties[i], False);
    }
    readProperty_ = answerProperties_[0];
    passwordHint_ = XInternAtom(od, kPasswordHint, False);

    const Window root = XDefaultRootWindow(od);
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    window_ = XCreateWindow(od, root, -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent, CWEventMask,
                            &attributes);
    XFixesSelectSelectionInput(od, root, clipboard_,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    // Requests larger than this go in INCR steps.
    const long maxRequest = XMaxRequestSize(od);
    chunk_ = static_cast<std::size_t>(std::max(1024L, maxRequest * 4 - 1024));
    chunk_ -= chunk_ % 4;

    Display* rd = reader_->get();
    readerWindow_ = XCreateWindow(rd, XDefaultRootWindow(rd), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                                  CopyFromParent, CWEventMask, &attributes);
    XSync(rd, False);
    XSync(od, False);
    if (owner_->Lost() || owner_->Errors() != 0 || reader_->Lost() || reader_->Errors() != 0) {
      return "the clipboard's windows could not be made";
    }
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) return "no event descriptor for the clipboard thread";
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "clipboard");
      serve();
    });
    return std::nullopt;
  }

  ~Impl() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mu_);
        stopping_ = true;
      }
      wakeUp();
      thread_.join();
    }
    if (wake_ >= 0) ::close(wake_);
    // A broken connection takes no more requests. The serving connection was closed by its thread.
    if (reader_ && !reader_->Lost() && readerWindow_ != 0) XDestroyWindow(reader_->get(), readerWindow_);
    if (owner_ && !owner_->Lost() && window_ != 0) XDestroyWindow(owner_->get(), window_);
  }

  // The reader's side, one caller at a time.

  std::expected<SavedSelection, SaveError> Save(std::size_t maxBytes, std::chrono::milliseconds limit) {
    std::lock_guard lock(readMu_);
    const auto deadline = Clock::now() + limit;
    auto failed = [](std::string message) { return std::unexpected(SaveError{std::move(message), false}); };
    Display* display = reader_->get();
    if (reader_->Lost()) return failed("the connection to the X server was lost");
    const Window owner = XGetSelectionOwner(display, clipboard_);
    if (reader_->Lost()) return failed("the connection to the X server was lost");
    if (owner == None) return SavedSelection{};
    std::size_t budget = std::min(maxBytes, kMaxListBytes);
    auto list = convert(targets_, &budget, deadline);
    if (!list) return failed("the list of targets: " + list.error());
    std::vector<Atom> offered;
    std::unordered_set<Atom> seen;
    if (!*list) {
      // An owner that does not list its targets is asked for its text.
      offered = {utf8_, XA_STRING};
    } else if ((*list)->type != XA_ATOM || (*list)->format != 32) {
      return failed("the clipboard's owner lists its targets in an unknown form");
    }
    for (std::size_t i = 0; *list && i + 4 <= (*list)->data.size(); i += 4) {
      std::uint32_t atom = 0;
      std::memcpy(&atom, (*list)->data.data() + i, 4);
      if (!seen.insert(atom).second) continue;
      if (seen.size() > kMaxTargets) {
        return failed("the clipboard's owner offers more than " + std::to_string(kMaxTargets) + " targets");
      }
      offered.push_back(atom);
    }
    // What the target list took does not count: only what is kept.
    budget = maxBytes;
    // The mark is asked for before anything else: a secret is not read at all.
    std::optional<std::expected<std::optional<Answer>, std::string>> hint;
    if (seen.contains(passwordHint_)) {
      hint = convert(passwordHint_, &budget, deadline);
      if (!*hint) return failed(std::string(kPasswordHint) + ": " + hint->error());
      if (**hint && (**hint)->data == kSecret) {
        return std::unexpected(SaveError{"the clipboard holds a password manager's secret", true});
      }
    }
    SavedSelection saved{.empty = false, .targets = {}};
    for (Atom target : offered) {
      const std::string name = atomName(display, target);
      if (name.empty() ||
          std::find(std::begin(kSkipped), std::end(kSkipped), std::string_view(name)) != std::end(kSkipped)) {
        continue;
      }
      auto answer = target == passwordHint_ && hint ? std::move(*hint) : convert(target, &budget, deadline);
      if (!answer) return failed(name + ": " + answer.error());
      if (!*answer) continue;  // refused
      saved.targets.push_back(SavedTarget{.target = name,
                                          .type = atomName(display, (*answer)->type),
                                          .format = (*answer)->format,
                                          .data = std::move((*answer)->data)});
    }
    // Putting back nothing would empty the clipboard.
    if (saved.targets.empty()) return failed("the clipboard's owner gave none of the targets it offers");
    if (XGetSelectionOwner(display, clipboard_) != owner) {
      return failed("the clipboard changed while it was being saved");
    }
    return saved;
  }

  std::string Text() {
    std::lock_guard lock(readMu_);
    if (reader_->Lost() || XGetSelectionOwner(reader_->get(), clipboard_) == None) return {};
    const auto deadline = Clock::now() + kTextLimit;
    constexpr std::size_t kTextBytes = std::size_t{64} << 20;
    std::size_t budget = kTextBytes;
    // Some owners answer any text target with Latin-1 STRING.
    if (auto answer = convert(utf8_, &budget, deadline); answer && *answer) {
      return (*answer)->type == XA_STRING ? fromLatin1((*answer)->data) : std::move((*answer)->data);
    }
    budget = kTextBytes;
    if (auto answer = convert(XA_STRING, &budget, deadline); answer && *answer) return fromLatin1((*answer)->data);
    return {};
  }

  // The serving side, through requests to its thread.

  // The tasks below run on the serving thread, which alone uses its connection. What a task
  // shares with its caller is held by both, as a caller that stopped waiting may go before it.

  std::optional<std::string> Own(std::vector<SavedTarget> content) {
    struct State {
      std::vector<SavedTarget> content;
      std::optional<std::string> result;
      Time taken = CurrentTime;
    };
    auto state = std::make_shared<State>();
    state->content = std::move(content);
    auto done = onThread([this, state] {
      Display* display = owner_->get();
      auto shared = std::make_shared<Content>();
      for (SavedTarget& t : state->content) {
        Offer offer;
        offer.target = XInternAtom(display, t.target.c_str(), False);
        offer.type = XInternAtom(display, t.type.c_str(), False);
        offer.format = t.format == 32 || t.format == 16 ? t.format : 8;
        offer.data = std::make_shared<const std::string>(std::move(t.data));
        shared->offers.push_back(std::move(offer));
      }
      auto time = serverTime();
      if (!time) {
        state->result = "no time from the X server";
        return;
      }
      XSetSelectionOwner(display, clipboard_, window_, *time);
      if (XGetSelectionOwner(display, clipboard_) != window_) {
        state->result = "the X server did not give us the clipboard";
        return;
      }
      std::lock_guard lock(mu_);
      content_ = shared;
      ownTime_ = *time;
      state->taken = *time;
    });
    if (!done) return "the clipboard thread does not answer";
    if (state->result) return state->result;
    // Our own change counts in Sequence once its notice has come back.
    std::unique_lock lock(mu_);
    const Time taken = state->taken;
    if (!cv_.wait_for(lock, kConversionLimit, [&] { return seenOwnTime_ == taken || stopped_; }) || stopped_) {
      return "the X server did not confirm our clipboard";
    }
    return std::nullopt;
  }

  std::optional<std::string> Disown() {
    auto done = onThread([this] {
      Display* display = owner_->get();
      if (XGetSelectionOwner(display, clipboard_) != window_) return;
      auto time = serverTime();
      XSetSelectionOwner(display, clipboard_, None, time.value_or(CurrentTime));
      XSync(display, False);
      std::lock_guard lock(mu_);
      content_.reset();
    });
    if (!done) return "the clipboard thread does not answer";
    return std::nullopt;
  }

  std::uint64_t Sequence() {
    // A round trip on the serving connection brings every notice the server sent before it.
    onThread([this] {
      XSync(owner_->get(), False);
      handlePending();
    });
    std::lock_guard lock(mu_);
    return sequence_;
  }

  bool Owned() {
    std::lock_guard lock(readMu_);
    return !reader_->Lost() && XGetSelectionOwner(reader_->get(), clipboard_) == window_;
  }

  void WaitIdle() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kConversionLimit, [&] { return transfers_.empty() || stopped_; });
  }

  std::uint64_t Served(Window window) {
    const unsigned long client = readerClientOf(window);
    std::lock_guard lock(mu_);
    return servedLocked(client);
  }

  bool WaitServed(Window window, std::uint64_t after, std::chrono::milliseconds limit) {
    const unsigned long client = readerClientOf(window);
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return servedLocked(client) > after || stopped_; }) && !stopped_;
  }

 private:
  struct Offer {
    Atom target = None;
    Atom type = None;
    int format = 8;
    std::shared_ptr<const std::string> data;
  };
  struct Content {
    std::vector<Offer> offers;
  };
  struct Answer {
    Atom type = None;
    int format = 8;
    std::string data;
  };
  struct Transfer {
    Window requestor = None;
    Atom property = None;
    Atom type = None;
    int format = 8;
    std::shared_ptr<const std::string> data;
    std::size_t offset = 0;
    Clock::time_point lastStep;
  };

  // The X client that made window (the base of its resource ids), 0 when it cannot be told.
  unsigned long clientOf(Display* display, Window window) const {
    if (!xres_ || window == None) return 0;
    XResClientIdSpec asked{.client = window, .mask = XRES_CLIENT_ID_XID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    unsigned long client = 0;
    if (XResQueryClientIds(display, 1, &asked, &count, &values) == Success) {
      for (long i = 0; i < count; ++i) client = values[i].spec.client;
      XResClientIdsDestroy(count, values);
    }
    return client;
  }

  unsigned long readerClientOf(Window window) {
    if (window == None) return 0;
    std::lock_guard lock(readMu_);
    if (reader_->Lost()) return 0;
    ErrorTrap trap(*reader_);
    const unsigned long client = clientOf(reader_->get(), window);
    return trap.Failed() ? 0 : client;
  }

  // Under mu_: content given in full to client, or to anyone for 0.
  std::uint64_t servedLocked(unsigned long client) const {
    if (client == 0) return served_;
    auto it = servedTo_.find(client);
    return it == servedTo_.end() ? 0 : it->second;
  }

  static std::string atomName(Display* display, Atom atom) {
    if (atom == None) return {};
    char* name = XGetAtomName(display, atom);
    if (name == nullptr) return {};
    std::string out(name);
    XFree(name);
    return out;
  }

  // Asks the owner for one target, all of it by deadline. nullopt inside: the owner refused it.
  // budget is lowered by what was read.
  std::expected<std::optional<Answer>, std::string> convert(Atom target, std::size_t* budget,
                                                            Clock::time_point deadline) {
    Display* display = reader_->get();
    ErrorTrap trap(*reader_);
    // Leftovers of an earlier conversion that ran out of time.
    XSync(display, False);
    XEvent stale;
    while (XCheckWindowEvent(display, readerWindow_, PropertyChangeMask, &stale)) {
    }
    while (XCheckTypedWindowEvent(display, readerWindow_, SelectionNotify, &stale)) {
    }
    XDeleteProperty(display, readerWindow_, readProperty_);
    XConvertSelection(display, clipboard_, target, readProperty_, readerWindow_, CurrentTime);
    XFlush(display);
    XEvent event;
    const Window window = readerWindow_;
    const Atom selection = clipboard_;
    if (!waitEvent(*reader_, &event, std::min(deadline, Clock::now() + kConversionLimit), [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == window && e.xselection.selection == selection &&
                 e.xselection.target == target;
        })) {
      if (reader_->Lost()) return std::unexpected("the connection to the X server was lost");
      // A late answer, in steps perhaps, goes to a property we no longer read.
      abandon();
      return std::unexpected("the clipboard's owner did not answer in time");
    }
    if (event.xselection.property == None) return std::optional<Answer>{};

    std::size_t size = 0;
    Atom type = None;
    int format = 0;
    if (!peek(&type, &format, &size)) return std::unexpected("the clipboard's answer is missing");
    if (type == incr_) return receiveIncremental(budget, deadline);
    if (size > *budget) {
      XDeleteProperty(display, readerWindow_, readProperty_);
      return std::unexpected("the answer is larger than the limit");
    }
    auto answer = take(size);
    if (!answer || trap.Failed()) return std::unexpected("the clipboard's answer could not be read");
    *budget -= answer->data.size();
    return std::optional<Answer>(std::move(*answer));
  }

  // The type, format and size in bytes of the answer property, without reading its data.
  bool peek(Atom* type, int* format, std::size_t* size) {
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(reader_->get(), readerWindow_, readProperty_, 0, 0, False, AnyPropertyType,
                                          type, format, &count, &after, &data);
    if (data != nullptr) XFree(data);
    *size = after;
    return status == Success && *type != None;
  }

  // Reads and deletes the answer property, whose size was just peeked.
  std::optional<Answer> take(std::size_t size) {
    Answer answer;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const long words = static_cast<long>((size + 3) / 4);
    if (XGetWindowProperty(reader_->get(), readerWindow_, readProperty_, 0, words, True, AnyPropertyType,
                           &answer.type, &answer.format, &count, &after, &data) != Success) {
      return std::nullopt;
    }
    answer.data = protocolBytes(data, count, answer.format);
    if (data != nullptr) XFree(data);
    if (after != 0) return std::nullopt;  // it grew meanwhile
    return answer;
  }

  // An answer in INCR steps: the announced size (a lower bound) first, then every step checked
  // against the budget before it is read, all by deadline. An answer too large is still taken to
  // its end (its steps deleted unread, until the deadline), so that the owner is not left waiting;
  // one out of time is left where it stands.
  std::expected<std::optional<Answer>, std::string> receiveIncremental(std::size_t* budget,
                                                                       Clock::time_point deadline) {
    Display* display = reader_->get();
    auto announced = take(4);
    if (!announced) return std::unexpected("the clipboard's announcement of a large answer could not be read");
    // Some owners (xclip) announce no size at all.
    std::uint32_t lower = 0;
    if (announced->data.size() >= 4) std::memcpy(&lower, announced->data.data(), 4);
    if (lower > *budget) {
      drainIncremental(deadline);
      return std::unexpected("the answer is larger than the limit");
    }
    // Deleting the announcement (take did) asks for the first step.
    XFlush(display);
    Answer answer;
    for (;;) {
      const auto stepEnd = std::min(deadline, Clock::now() + kConversionLimit);
      if (!nextStep(stepEnd)) {
        const bool late = stepEnd == deadline;
        abandon();
        return std::unexpected(late ? "the clipboard's owner did not hand over its answer in time"
                                    : "the clipboard's owner stopped in the middle of its answer");
      }
      Atom type = None;
      int format = 0;
      std::size_t size = 0;
      if (!peek(&type, &format, &size)) continue;  // a notice for a step already taken
      if (answer.data.size() + size > *budget) {
        drainIncremental(deadline);
        return std::unexpected("the answer is larger than the limit");
      }
      auto step = take(size);
      XFlush(display);
      if (!step) return std::unexpected("a step of the clipboard's large answer could not be read");
      if (step->data.empty()) break;
      answer.type = step->type;
      answer.format = step->format;
      answer.data += step->data;
    }
    *budget -= answer.data.size();
    return std::optional<Answer>(std::move(answer));
  }

  // Waits for a new value of the answer property.
  bool nextStep(Clock::time_point deadline) {
    XEvent event;
    const Window window = readerWindow_;
    const Atom property = readProperty_;
    return waitEvent(*reader_, &event, deadline, [&](const XEvent& e) {
      return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == property &&
             e.xproperty.state == PropertyNewValue;
    });
  }

  void drainIncremental(Clock::time_point deadline) {
    Display* display = reader_->get();
    const auto end = std::min(deadline, Clock::now() + kTransferLimit);
    XDeleteProperty(display, readerWindow_, readProperty_);
    XFlush(display);
    while (nextStep(std::min(end, Clock::now() + kConversionLimit))) {
      Atom type = None;
      int format = 0;
      std::size_t size = 0;
      if (!peek(&type, &format, &size)) continue;
      XDeleteProperty(display, readerWindow_, readProperty_);
      XFlush(display);
      if (size == 0) return;
    }
    abandon();
  }

  // Leaves an answer unfinished: later conversions use another property.
  void abandon() {
    nextProperty_ = (nextProperty_ + 1) % std::size(answerProperties_);
    readProperty_ = answerProperties_[nextProperty_];
  }

  // Runs fn on the serving thread and waits for it; false when the thread did not run it in time.
  bool onThread(std::function<void()> fn) {
    // A task dropped unrun when the thread stops also makes its future ready.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto task = std::make_shared<std::packaged_task<void()>>([fn = std::move(fn), ran] {
      fn();
      ran->store(true);
    });
    auto future = task->get_future();
    {
      std::lock_guard lock(mu_);
      if (stopped_) return false;
      tasks_.push_back(task);
    }
    wakeUp();
    return future.wait_for(kServeLimit) == std::future_status::ready && ran->load();
  }

  void wakeUp() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  // A server time stamp of now: the time of a change to a property of our window.
  std::optional<Time> serverTime() {
    Display* display = owner_->get();
    changeProperty(display, window_, timeProperty_, XA_INTEGER, 8, {}, PropModeAppend);
    XFlush(display);
    XEvent event;
    const Window window = window_;
    const Atom property = timeProperty_;
    if (!waitEvent(*owner_, &event, Clock::now() + kConversionLimit, [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == property;
        })) {
      return std::nullopt;
    }
    return event.xproperty.time;
  }

  void serve() {
    Display* display = owner_->get();
    // When asked to stop while we own the clipboard, a clipboard manager is asked to keep our
    // content, and we go on serving it (the manager copies it from us) until it says it is done.
    bool stopSeen = false;
    bool handingOver = false;
    Clock::time_point handOverEnd;
    for (;;) {
      std::deque<std::shared_ptr<std::packaged_task<void()>>> tasks;
      bool stop = false;
      {
        std::lock_guard lock(mu_);
        if (owner_->Lost()) break;
        stop = stopping_;
        tasks.swap(tasks_);
      }
      for (auto& task : tasks) (*task)();
      if (stop && !stopSeen) {
        stopSeen = true;
        handingOver = askToKeep();
        handOverEnd = Clock::now() + kHandOverLimit;
      }
      if (stopSeen && (!handingOver || handedOver_ || Clock::now() > handOverEnd)) break;
      handlePending();
      dropStalled();
      pollfd fds[2] = {{.fd = ConnectionNumber(display), .events = POLLIN, .revents = 0},
                       {.fd = wake_, .events = POLLIN, .revents = 0}};
      XFlush(display);
      if (XPending(display) > 0) continue;
      ::poll(fds, 2, stopSeen ? 20 : 200);
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto n = ::read(wake_, &count, sizeof count);
      }
    }
    std::deque<std::shared_ptr<std::packaged_task<void()>>> left;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      left.swap(tasks_);
      transfers_.clear();
    }
    cv_.notify_all();
    // Tasks nobody will run: their callers stop waiting.
    left.clear();
    // The connection ends on the thread that used it: after a break, Xlib lets no other thread
    // near it again.
    if (!owner_->Lost() && window_ != None) XDestroyWindow(display, window_);
    owner_.reset();
  }

  // Asks the clipboard manager, if there is one, to keep every target we own (the freedesktop.org
  // clipboard manager protocol: SAVE_TARGETS of CLIPBOARD_MANAGER); whether it was asked.
  bool askToKeep() {
    Display* display = owner_->get();
    std::shared_ptr<Content> content;
    {
      std::lock_guard lock(mu_);
      content = content_;
    }
    if (!content || content->offers.empty() || XGetSelectionOwner(display, clipboard_) != window_ ||
        XGetSelectionOwner(display, manager_) == None) {
      return false;
    }
    std::vector<std::uint32_t> atoms;
    for (const Offer& o : content->offers) atoms.push_back(static_cast<std::uint32_t>(o.target));
    changeProperty(display, window_, saveProperty_, XA_ATOM, 32,
                   std::string_view(reinterpret_cast<const char*>(atoms.data()), atoms.size() * 4));
    XConvertSelection(display, manager_, saveTargets_, saveProperty_, window_, serverTime().value_or(CurrentTime));
    XFlush(display);
    return true;
  }

  void handlePending() {
    Display* display = owner_->get();
    while (!owner_->Lost() && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == SelectionRequest) {
        answer(event.xselectionrequest);
      } else if (event.type == SelectionNotify) {
        // The clipboard manager's answer: it has kept our content (or refused).
        if (event.xselection.selection == manager_) handedOver_ = true;
      } else if (event.type == SelectionClear) {
        // A notice from before we took the clipboard again is stale: ask the server.
        if (event.xselectionclear.selection == clipboard_ && XGetSelectionOwner(display, clipboard_) != window_) {
          std::lock_guard lock(mu_);
          content_.reset();
        }
      } else if (event.type == PropertyNotify) {
        if (event.xproperty.state == PropertyDelete) step(event.xproperty.window, event.xproperty.atom);
      } else if (event.type == fixesEvent_) {
        const auto& notice = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
        if (notice.selection != clipboard_) continue;
        {
          std::lock_guard lock(mu_);
          ++sequence_;
          if (notice.owner == window_) seenOwnTime_ = notice.selection_timestamp;
        }
        cv_.notify_all();
      }
    }
  }

  void answer(const XSelectionRequestEvent& request) {
    Display* display = owner_->get();
    std::shared_ptr<Content> content;
    Time owned = CurrentTime;
    {
      std::lock_guard lock(mu_);
      content = content_;
      owned = ownTime_;
    }
    // Old clients name no property: the target is the property.
    const Atom property = request.property == None ? request.target : request.property;
    bool given = false;
    const bool ours = content && request.selection == clipboard_ && request.owner == window_ &&
                      (request.time == CurrentTime || request.time >= owned);
    if (ours) {
      if (request.target == targets_) {
        std::vector<std::uint32_t> atoms{static_cast<std::uint32_t>(targets_), static_cast<std::uint32_t>(timestamp_)};
        for (const Offer& o : content->offers) atoms.push_back(static_cast<std::uint32_t>(o.target));
        changeProperty(display, request.requestor, property, XA_ATOM, 32,
                       std::string_view(reinterpret_cast<const char*>(atoms.data()), atoms.size() * 4));
        given = true;
      } else if (request.target == timestamp_) {
        const auto time = static_cast<std::uint32_t>(owned);
        changeProperty(display, request.requestor, property, XA_INTEGER, 32,
                       std::string_view(reinterpret_cast<const char*>(&time), 4));
        given = true;
      } else {
        for (const Offer& o : content->offers) {
          if (o.target != request.target) continue;
          if (o.data->size() > chunk_) {
            startIncremental(request.requestor, property, o);
          } else {
            changeProperty(display, request.requestor, property, o.type, o.format, *o.data);
            countServed(request.requestor);
          }
          given = true;
          break;
        }
      }
    }
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = display;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.property = given ? property : None;
    reply.xselection.time = request.time;
    XSendEvent(display, request.requestor, False, NoEventMask, &reply);
    XFlush(display);
  }

  void startIncremental(Window requestor, Atom property, const Offer& offer) {
    Display* display = owner_->get();
    XSelectInput(display, requestor, PropertyChangeMask);
    const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(offer.data->size(), 0xffffffffU));
    changeProperty(display, requestor, property, incr_, 32, std::string_view(reinterpret_cast<const char*>(&size), 4));
    std::lock_guard lock(mu_);
    transfers_.push_back(Transfer{.requestor = requestor,
                                  .property = property,
                                  .type = offer.type,
                                  .format = offer.format,
                                  .data = offer.data,
                                  .offset = 0,
                                  .lastStep = Clock::now()});
  }

  // The requestor deleted a property: the next step of its transfer, if it has one.
  void step(Window requestor, Atom property) {
    Display* display = owner_->get();
    std::unique_lock lock(mu_);
    auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
      return t.requestor == requestor && t.property == property;
    });
    if (it == transfers_.end()) return;
    Transfer& t = *it;
    const std::size_t left = t.data->size() - t.offset;
    const std::size_t size = std::min(left, chunk_);
    changeProperty(display, requestor, property, t.type, t.format, std::string_view(*t.data).substr(t.offset, size));
    t.offset += size;
    t.lastStep = Clock::now();
    if (size == 0) {
      // The empty step just sent ends the transfer.
      transfers_.erase(it);
      const bool more = std::any_of(transfers_.begin(), transfers_.end(),
                                    [&](const Transfer& other) { return other.requestor == requestor; });
      lock.unlock();
      if (!more) XSelectInput(display, requestor, NoEventMask);
      countServed(requestor);
    }
    XFlush(display);
  }

  // On the serving thread: requestor's program has been given our content in full.
  void countServed(Window requestor) {
    const unsigned long client = clientOf(owner_->get(), requestor);
    {
      std::lock_guard lock(mu_);
      ++served_;
      if (client != 0) ++servedTo_[client];
    }
    cv_.notify_all();
  }

  void dropStalled() {
    bool dropped = false;
    {
      std::lock_guard lock(mu_);
      const auto now = Clock::now();
      dropped = std::erase_if(transfers_, [&](const Transfer& t) { return now - t.lastStep > kTransferLimit; }) > 0;
    }
    if (dropped) cv_.notify_all();
  }

  std::unique_ptr<X11Display> owner_;
  std::unique_ptr<X11Display> reader_;
  Window window_ = None;
  Window readerWindow_ = None;
  int fixesEvent_ = 0;
  std::size_t chunk_ = 0;
  Atom clipboard_ = None, targets_ = None, timestamp_ = None, incr_ = None, utf8_ = None, plainUtf8_ = None,
       text_ = None, timeProperty_ = None, passwordHint_ = None, manager_ = None, saveTargets_ = None,
       saveProperty_ = None;
  bool handedOver_ = false;  // the serving thread's own
  bool xres_ = false;
  int wake_ = -1;
  std::thread thread_;

  std::mutex readMu_;  // the reader's connection and what follows
  Atom answerProperties_[std::size(kAnswerProperties)]{};
  std::size_t nextProperty_ = 0;
  Atom readProperty_ = None;  // the answer property of the next conversion

  std::mutex mu_;  // what follows, shared with the serving thread
  std::condition_variable cv_;
  std::deque<std::shared_ptr<std::packaged_task<void()>>> tasks_;
  std::shared_ptr<Content> content_;
  Time ownTime_ = CurrentTime;
  Time seenOwnTime_ = CurrentTime;
  std::uint64_t sequence_ = 0;
  std::uint64_t served_ = 0;  // answers of content given in full
  std::map<unsigned long, std::uint64_t> servedTo_;  // the same, by X client
  std::vector<Transfer> transfers_;
  bool stopping_ = false;
  bool stopped_ = false;

  friend class X11Clipboard;
};

X11Clipboard::X11Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Clipboard::~X11Clipboard() = default;

std::unique_ptr<X11Clipboard> X11Clipboard::Open(std::string* error) {
  auto impl = std::make_unique<Impl>();
  if (auto failed = impl->Start()) {
    if (error != nullptr) *error = *failed;
    return nullptr;
  }
  return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(impl)));
}

std::expected<SavedSelection, SaveError> X11Clipboard::Save(std::size_t maxBytes, std::chrono::milliseconds limit) {
  return impl_->Save(maxBytes, limit);
}

std::optional<std::string> X11Clipboard::Restore(const SavedSelection& saved) {
  if (saved.empty) return impl_->Disown();
  // Owning the clipboard with nothing to serve would leave it empty.
  if (saved.targets.empty()) return "a save without content is not put back";
  return impl_->Own(saved.targets);
}

std::optional<std::string> X11Clipboard::SetText(std::string_view text) {
  const std::string utf8(text);
  return impl_->Own({SavedTarget{.target = "UTF8_STRING", .type = "UTF8_STRING", .format = 8, .data = utf8},
                     SavedTarget{.target = "text/plain;charset=utf-8", .type = "text/plain;charset=utf-8", .format = 8,
                                 .data = utf8},
                     SavedTarget{.target = "STRING", .type = "STRING", .format = 8, .data = latin1(text)},
                     SavedTarget{.target = "TEXT", .type = "UTF8_STRING", .format = 8, .data = utf8},
                     SavedTarget{.target = kPasswordHint, .type = kPasswordHint, .format = 8,
                                 .data = std::string(kSecret)}});
}

std::string X11Clipboard::Text() { return impl_->Text(); }
std::uint64_t X11Clipboard::Sequence() { return impl_->Sequence(); }
void X11Clipboard::WaitIdle() { impl_->WaitIdle(); }
bool X11Clipboard::Owned() { return impl_->Owned(); }
std::uint64_t X11Clipboard::Served(std::uint64_t window) { return impl_->Served(static_cast<Window>(window)); }
bool X11Clipboard::WaitServed(std::uint64_t window, std::uint64_t after, std::chrono::milliseconds limit) {
  return impl_->WaitServed(static_cast<Window>(window), after, limit);
}

}  // namespace quillmere::capture::linux_x11
