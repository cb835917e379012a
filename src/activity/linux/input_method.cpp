#include "activity/linux/input_method.hpp"

#include <gio/gio.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace quillmere::activity::linux_x11 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kIBusRetry = 1000ms;
constexpr int kIBusCallMs = 1000;
constexpr auto kSessionRetry = 5s;

// Owns one reference of a GLib object or value.
struct VariantRef {
  GVariant* v = nullptr;
  explicit VariantRef(GVariant* value = nullptr) : v(value) {}
  ~VariantRef() {
    if (v != nullptr) g_variant_unref(v);
  }
  VariantRef(const VariantRef&) = delete;
  VariantRef& operator=(const VariantRef&) = delete;
  VariantRef(VariantRef&& o) noexcept : v(o.v) { o.v = nullptr; }
  VariantRef& operator=(VariantRef&& o) noexcept {
    if (this != &o) {
      if (v != nullptr) g_variant_unref(v);
      v = o.v;
      o.v = nullptr;
    }
    return *this;
  }
};

struct ErrorRef {
  GError* e = nullptr;
  ~ErrorRef() {
    if (e != nullptr) g_error_free(e);
  }
  std::string message() const { return e != nullptr && e->message != nullptr ? e->message : ""; }
};

// The value inside any number of variant wrappings, as a new reference.
VariantRef unwrap(GVariant* value) {
  VariantRef out(g_variant_ref(value));
  while (out.v != nullptr && g_variant_is_of_type(out.v, G_VARIANT_TYPE_VARIANT)) {
    VariantRef inner(g_variant_get_variant(out.v));
    out = std::move(inner);
  }
  return out;
}

// Child i of a tuple as a string; empty when it is none.
std::string stringAt(GVariant* tuple, gsize i) {
  if (tuple == nullptr || !g_variant_is_container(tuple) || i >= g_variant_n_children(tuple)) return {};
  VariantRef child(g_variant_get_child_value(tuple, i));
  VariantRef value = unwrap(child.v);
  if (!g_variant_is_of_type(value.v, G_VARIANT_TYPE_STRING)) return {};
  return g_variant_get_string(value.v, nullptr);
}

// The text of a serialized IBusText ("IBusText", attachments, text, attributes).
std::string ibusText(GVariant* tuple, gsize i) {
  if (tuple == nullptr || !g_variant_is_container(tuple) || i >= g_variant_n_children(tuple)) return {};
  VariantRef child(g_variant_get_child_value(tuple, i));
  VariantRef text = unwrap(child.v);
  if (!g_variant_is_of_type(text.v, G_VARIANT_TYPE_TUPLE) || stringAt(text.v, 0) != "IBusText") return {};
  return stringAt(text.v, 2);
}

// The mode of a serialized IBusProperty named "InputMode": whether it is Latin input; nullopt for
// another property.
std::optional<bool> inputModeOf(GVariant* property) {
  VariantRef p = unwrap(property);
  if (!g_variant_is_of_type(p.v, G_VARIANT_TYPE_TUPLE) || stringAt(p.v, 0) != "IBusProperty" ||
      stringAt(p.v, 2) != "InputMode") {
    return std::nullopt;
  }
  // (type, attachments, key, prop type, label, icon, tooltip, sensitive, visible, state, sub
  // properties, symbol)
  const std::string label = ibusText(p.v, 4);
  const std::string symbol = ibusText(p.v, 11);
  return LatinInputMode(!label.empty() ? label : symbol);
}

// The IBus address of this display: IBUS_ADDRESS, else the file the daemon wrote for it (when its
// daemon still runs).
std::string ibusAddress() {
  if (const char* a = std::getenv("IBUS_ADDRESS"); a != nullptr && *a != '\0') return a;
  std::string machine;
  for (const char* path : {"/var/lib/dbus/machine-id", "/etc/machine-id"}) {
    std::ifstream in(path);
    if (in >> machine && !machine.empty()) break;
  }
  const char* display = std::getenv("DISPLAY");
  if (machine.empty() || display == nullptr) return {};
  std::string d = display;
  const auto colon = d.rfind(':');
  if (colon == std::string::npos) return {};
  std::string host = d.substr(0, colon);
  std::string number = d.substr(colon + 1);
  number = number.substr(0, number.find('.'));
  if (host.empty()) host = "unix";
  std::string config;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x != '\0') {
    config = x;
  } else if (const char* home = std::getenv("HOME"); home != nullptr) {
    config = std::string(home) + "/.config";
  } else {
    return {};
  }
  std::ifstream in(config + "/ibus/bus/" + machine + "-" + host + "-" + number);
  std::string line, address;
  long pid = 0;
  while (std::getline(in, line)) {
    if (line.starts_with("IBUS_ADDRESS=")) address = line.substr(13);
    if (line.starts_with("IBUS_DAEMON_PID=")) pid = std::strtol(line.c_str() + 16, nullptr, 10);
  }
  if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return {};
  return address;
}

}  // namespace

bool KeyboardEngine(std::string_view name) {
  return name.empty() || name.starts_with("xkb:") || name.starts_with("keyboard-");
}

bool LatinInputMode(std::string_view mode) {
  for (std::string_view latin : {"English", "英", "A", "a", "Latin", "Direct", "Direct input", "Alphanumeric", "EN"}) {
    if (mode == latin) return true;
  }
  return false;
}

struct InputMethods::Impl {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;

  // The watcher thread's own.
  GDBusConnection* ibus = nullptr;
  guint engineSubscription = 0;
  guint propertySubscription = 0;
  Clock::time_point nextTry{};
  GSource* retry = nullptr;  // the timer that looks for IBus while there is none

  // What the readers see.
  std::mutex mu;
  bool ibusUp = false;
  InputEngine engine;
  std::optional<bool> latinMode;  // unknown until the engine announces it

  // Fcitx 5, asked by the readers.
  std::mutex fcitxMu;
  GDBusConnection* session = nullptr;
  Clock::time_point sessionRetry{};
  std::map<std::string, std::string> fcitxLanguages;

  Impl() {
    thread = std::thread([this] {
      pthread_setname_np(pthread_self(), "ibus");
      run();
    });
  }

  ~Impl() {
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit, [](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop, nullptr);
    g_source_attach(quit, context);
    g_source_unref(quit);
    thread.join();
    g_main_loop_unref(loop);
    g_main_context_unref(context);
    if (session != nullptr) {
      g_dbus_connection_close_sync(session, nullptr, nullptr);
      g_object_unref(session);
    }
  }

  void run() {
    g_main_context_push_thread_default(context);
    connectIBus();
    if (ibus == nullptr) lookForIBus();
    g_main_loop_run(loop);
    if (retry != nullptr) g_source_destroy(retry);
    retry = nullptr;
    dropIBus();
    g_main_context_pop_thread_default(context);
  }

  // Tries to connect once a second while there is no IBus; the timer ends with the connection,
  // so that the thread sleeps until IBus says something.
  void lookForIBus() {
    if (retry != nullptr) return;
    retry = g_timeout_source_new(static_cast<guint>(kIBusRetry.count()));
    g_source_set_callback(
        retry, [](gpointer self) -> gboolean {
          auto* impl = static_cast<Impl*>(self);
          if (impl->ibus == nullptr && Clock::now() >= impl->nextTry) impl->connectIBus();
          if (impl->ibus == nullptr) return G_SOURCE_CONTINUE;
          impl->retry = nullptr;
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(retry, context);
    g_source_unref(retry);  // the context keeps it while it is attached
  }

  void connectIBus() {
    const std::string address = ibusAddress();
    if (address.empty()) return;
    ErrorRef error;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error.e);
    if (c == nullptr) return;
    ibus = c;
    g_signal_connect(c, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer self) {
                       static_cast<Impl*>(self)->dropIBus();
                       static_cast<Impl*>(self)->lookForIBus();
                     }),
                     this);
    engineSubscription = g_dbus_connection_signal_subscribe(
        c, nullptr, "org.freedesktop.IBus", "GlobalEngineChanged", "/org/freedesktop/IBus", nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer self) {
          static_cast<Impl*>(self)->readEngine();
        },
        this, nullptr);
    propertySubscription = g_dbus_connection_signal_subscribe(
        c, nullptr, "org.freedesktop.IBus.Engine", nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member, GVariant* parameters,
           gpointer self) { static_cast<Impl*>(self)->onEngineSignal(member, parameters); },
        this, nullptr);
    if (!readEngine()) {
      // Something else answers at this address (Fcitx 5 takes it over): not IBus.
      dropIBus();
      nextTry = Clock::now() + 5 * kIBusRetry;
    }
  }

  // Reads the global engine; false when the bus is no IBus.
  bool readEngine() {
    if (ibus == nullptr) return false;
    ErrorRef error;
    VariantRef reply(g_dbus_connection_call_sync(
        ibus, "org.freedesktop.IBus", "/org/freedesktop/IBus", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.IBus", "GlobalEngine"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kIBusCallMs, nullptr, &error.e));
    InputEngine found;
    if (reply.v == nullptr) {
      // A running IBus without an engine says so in a failure of its own.
      if (error.message().find("No global engine") == std::string::npos) return false;
    } else {
      VariantRef desc = unwrap(reply.v);
      if (g_variant_is_of_type(desc.v, G_VARIANT_TYPE_TUPLE) && g_variant_n_children(desc.v) == 1) {
        VariantRef inner(g_variant_get_child_value(desc.v, 0));
        desc = unwrap(inner.v);
      }
      if (stringAt(desc.v, 0) != "IBusEngineDesc") return false;
      found.name = stringAt(desc.v, 2);
      found.language = stringAt(desc.v, 5);
    }
    std::lock_guard lock(mu);
    if (found.name != engine.name) latinMode.reset();
    engine = found;
    ibusUp = true;
    return true;
  }

  void onEngineSignal(const gchar* member, GVariant* parameters) {
    const std::string_view m = member != nullptr ? member : "";
    if (m != "UpdateProperty" && m != "RegisterProperties") return;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE_TUPLE) || g_variant_n_children(parameters) != 1) return;
    VariantRef arg(g_variant_get_child_value(parameters, 0));
    std::optional<bool> mode;
    if (m == "UpdateProperty") {
      mode = inputModeOf(arg.v);
    } else {
      // ("IBusPropList", attachments, [properties])
      VariantRef list = unwrap(arg.v);
      if (stringAt(list.v, 0) == "IBusPropList" && g_variant_n_children(list.v) >= 3) {
        VariantRef props(g_variant_get_child_value(list.v, 2));
        if (g_variant_is_of_type(props.v, G_VARIANT_TYPE_ARRAY)) {
          for (gsize i = 0; i < g_variant_n_children(props.v) && !mode; ++i) {
            VariantRef p(g_variant_get_child_value(props.v, i));
            mode = inputModeOf(p.v);
          }
        }
      }
    }
    if (!mode) return;
    std::lock_guard lock(mu);
    latinMode = mode;
  }

  void dropIBus() {
    if (ibus != nullptr) {
      if (engineSubscription != 0) g_dbus_connection_signal_unsubscribe(ibus, engineSubscription);
      if (propertySubscription != 0) g_dbus_connection_signal_unsubscribe(ibus, propertySubscription);
      engineSubscription = propertySubscription = 0;
      g_signal_handlers_disconnect_by_data(ibus, this);
      g_object_unref(ibus);
      ibus = nullptr;
    }
    std::lock_guard lock(mu);
    ibusUp = false;
    engine = {};
    latinMode.reset();
  }

  std::optional<InputEngine> fromIBus() {
    std::lock_guard lock(mu);
    if (!ibusUp) return std::nullopt;
    InputEngine e = engine;
    e.open = !KeyboardEngine(e.name);
    // A newly enabled engine starts with its own characters.
    e.native = e.open && !latinMode.value_or(false);
    return e;
  }

  // Fcitx 5 on the session bus (a connection of our own: the shared one ends the process when the
  // bus goes away).
  std::optional<InputEngine> fromFcitx(std::chrono::milliseconds timeout) {
    std::lock_guard lock(fcitxMu);
    const auto end = Clock::now() + timeout;
    if (session == nullptr) {
      if (Clock::now() < sessionRetry) return std::nullopt;
      sessionRetry = Clock::now() + kSessionRetry;
      const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
      if (bus == nullptr || *bus == '\0') return std::nullopt;
      ErrorRef error;
      session = g_dbus_connection_new_for_address_sync(
          bus,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error.e);
      if (session == nullptr) return std::nullopt;
    }
    if (g_dbus_connection_is_closed(session)) {
      g_object_unref(session);
      session = nullptr;
      return std::nullopt;
    }
    auto call = [&](const char* method, const char* type) -> VariantRef {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return VariantRef();
      return VariantRef(g_dbus_connection_call_sync(session, "org.fcitx.Fcitx5", "/controller",
                                                    "org.fcitx.Fcitx.Controller1", method, nullptr,
                                                    G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                    static_cast<int>(left), nullptr, nullptr));
    };
    VariantRef state = call("State", "(i)");
    if (state.v == nullptr) return std::nullopt;
    gint32 s = 0;
    g_variant_get(state.v, "(i)", &s);
    VariantRef current = call("CurrentInputMethod", "(s)");
    InputEngine e;
    if (current.v != nullptr) e.name = stringAt(current.v, 0);
    if (!e.name.empty() && !fcitxLanguages.contains(e.name)) {
      if (VariantRef all = call("AvailableInputMethods", "(a(ssssssb))"); all.v != nullptr) remember(all.v);
    }
    if (auto it = fcitxLanguages.find(e.name); it != fcitxLanguages.end()) e.language = it->second;
    // 2: an input method composes in the focused context; 1: keys pass straight through.
    e.open = s == 2 && !KeyboardEngine(e.name);
    e.native = e.open;
    return e;
  }

  // The language codes of Fcitx's input methods: (unique name, name, native name, icon, label,
  // language code, ...).
  void remember(GVariant* reply) {
    VariantRef list(g_variant_get_child_value(reply, 0));
    for (gsize i = 0; i < g_variant_n_children(list.v); ++i) {
      VariantRef im(g_variant_get_child_value(list.v, i));
      fcitxLanguages[stringAt(im.v, 0)] = stringAt(im.v, 5);
    }
  }
};

InputMethods::InputMethods() : impl_(std::make_unique<Impl>()) {}
InputMethods::~InputMethods() = default;

std::optional<InputEngine> InputMethods::Current(std::chrono::milliseconds timeout) {
  if (auto e = impl_->fromIBus()) return e;
  return impl_->fromFcitx(timeout);
}

}  // namespace quillmere::activity::linux_x11
