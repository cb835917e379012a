// The permission text capture needs on Linux: the desktop's accessibility switch. Qt, Electron and
// Chromium applications build their accessibility tree only while the accessibility bus says it
// is enabled, so reading their fields needs it on.

#include <gio/gio.h>

#include "capture/snapshot.hpp"

namespace quillmere::capture {

namespace {

constexpr int kCallTimeoutMs = 1000;

// The session bus, or null when there is none.
GDBusConnection* sessionBus() { return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); }

// The accessibility bus launcher's IsEnabled property; nullopt when it cannot be asked.
std::optional<bool> accessibilityEnabled() {
  GDBusConnection* bus = sessionBus();
  if (!bus) return std::nullopt;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return std::nullopt;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<bool> enabled;
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) enabled = g_variant_get_boolean(value) != 0;
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  return enabled;
}

}  // namespace

Permission CapturePermission() {
  return Permission{.Required = true,
                    .Granted = accessibilityEnabled().value_or(false),
                    .Detail = localize::T("permission.linux")};
}

std::optional<Error> EnableCapture() {
  GDBusConnection* bus = sessionBus();
  if (!bus) return Error::Platform("no D-Bus session bus");
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
      g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    std::string message = error ? error->message : "the accessibility bus did not answer";
    g_clear_error(&error);
    return Error::Platform("could not turn on desktop accessibility: " + message);
  }
  g_variant_unref(reply);
  return std::nullopt;
}

}  // namespace quillmere::capture
