#pragma once

// The platform's credential store, holding the API key and the account session outside the
// settings file. Each entry is one secret for a (service, user) pair; the service is always
// "Quillmere". On Windows an entry is a generic credential whose target is "Quillmere:" + user.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "localize/localize.hpp"

namespace quillmere::config {

inline constexpr std::string_view kCredentialService = "Quillmere";
inline constexpr std::string_view kAPIKeyUser = "api-key";

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret, or nullopt when the entry does not exist.
  virtual std::expected<std::optional<std::string>, localize::Error> Read(std::string_view user) = 0;
  // Creates or replaces the entry, persisted for this machine.
  virtual std::expected<void, localize::Error> Write(std::string_view user,
                                                     std::string_view secret) = 0;
  // Removes the entry; an absent entry is no error.
  virtual std::expected<void, localize::Error> Delete(std::string_view user) = 0;
};

// The store of this platform (the Secret Service on Linux).
std::unique_ptr<CredentialStore> PlatformCredentialStore();

// The API key in the store; empty and no error when there is none.
std::expected<std::string, localize::Error> LoadKey(CredentialStore& store);

// Stores the API key; an empty key removes it.
std::expected<void, localize::Error> StoreKey(CredentialStore& store, std::string_view key);

}  // namespace quillmere::config
