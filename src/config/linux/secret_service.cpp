// The credential store on Linux: the freedesktop Secret Service (gnome-keyring, KWallet) through
// libsecret. Entries carry the attributes service and user.

#include <libsecret/secret.h>

#include "config/credentials.hpp"

namespace quillmere::config {
namespace {

const SecretSchema* secretSchema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.quillmere.Credential";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

localize::Error failure(GError* error) {
  std::string message = "secret service: ";
  message += error && error->message ? error->message : "unknown failure";
  if (error) g_error_free(error);
  return localize::Error::Plain(message);
}

class SecretService final : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, localize::Error> Read(std::string_view user) override {
    const std::string u(user);
    const std::string service(kCredentialService);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(secretSchema(), nullptr, &error, "service",
                                                service.c_str(), "user", u.c_str(), nullptr);
    if (error) return std::unexpected(failure(error));
    if (!secret) return std::optional<std::string>();
    std::string value(secret);
    secret_password_free(secret);
    return std::optional<std::string>(std::move(value));
  }

  std::expected<void, localize::Error> Write(std::string_view user,
                                             std::string_view secret) override {
    const std::string u(user);
    const std::string s(secret);
    const std::string service(kCredentialService);
    const std::string label = service + ":" + u;
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(secretSchema(), SECRET_COLLECTION_DEFAULT,
                                             label.c_str(), s.c_str(), nullptr, &error, "service",
                                             service.c_str(), "user", u.c_str(), nullptr);
    if (error || !ok) return std::unexpected(failure(error));
    return {};
  }

  std::expected<void, localize::Error> Delete(std::string_view user) override {
    const std::string u(user);
    const std::string service(kCredentialService);
    GError* error = nullptr;
    secret_password_clear_sync(secretSchema(), nullptr, &error, "service", service.c_str(), "user",
                               u.c_str(), nullptr);
    if (error) return std::unexpected(failure(error));
    return {};
  }
};

}  // namespace

std::unique_ptr<CredentialStore> PlatformCredentialStore() {
  return std::make_unique<SecretService>();
}

}  // namespace quillmere::config
