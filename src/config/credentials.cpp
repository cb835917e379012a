#include "config/credentials.hpp"

namespace quillmere::config {

std::expected<std::string, localize::Error> LoadKey(CredentialStore& store) {
  auto secret = store.Read(kAPIKeyUser);
  if (!secret) return std::unexpected(secret.error());
  return secret->value_or(std::string());
}

std::expected<void, localize::Error> StoreKey(CredentialStore& store, std::string_view key) {
  if (key.empty()) return store.Delete(kAPIKeyUser);
  return store.Write(kAPIKeyUser, key);
}

}  // namespace quillmere::config
