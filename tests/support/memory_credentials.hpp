#pragma once

// An in-memory credential store, with switches that make its operations fail.

#include <map>
#include <mutex>

#include "config/credentials.hpp"

namespace quillmere::testing {

class MemoryCredentials final : public config::CredentialStore {
 public:
  std::expected<std::optional<std::string>, localize::Error> Read(std::string_view user) override {
    std::lock_guard lock(mu);
    if (failReads) return std::unexpected(localize::Error::Plain("store unavailable"));
    auto it = entries.find(std::string(user));
    if (it == entries.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  std::expected<void, localize::Error> Write(std::string_view user, std::string_view secret) override {
    std::lock_guard lock(mu);
    if (failWrites) return std::unexpected(localize::Error::Plain("store unavailable"));
    entries[std::string(user)] = std::string(secret);
    return {};
  }
  std::expected<void, localize::Error> Delete(std::string_view user) override {
    std::lock_guard lock(mu);
    if (failWrites) return std::unexpected(localize::Error::Plain("store unavailable"));
    entries.erase(std::string(user));
    return {};
  }

  std::mutex mu;
  std::map<std::string, std::string> entries;
  bool failReads = false;
  bool failWrites = false;
};

}  // namespace quillmere::testing
