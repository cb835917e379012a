#include <sodium.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "applog/applog.hpp"
#include "base/file.hpp"
#include "base/text.hpp"
#include "browserbridge/keyfile.hpp"
#include "browserbridge/server.hpp"
#include "fmt/format.h"

namespace quillmere::browserbridge {
namespace {

constexpr std::size_t kKeyBytes = 32;
// How often a pairing key file that vanishes again between our tries is looked for anew.
constexpr int kAttempts = 16;

bool isKey(std::string_view text) {
  return text.size() == 2 * kKeyBytes && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

std::expected<std::string, localize::Error> newKey() {
  if (sodium_init() < 0) return std::unexpected(localize::Error::Plain("random source unavailable"));
  std::array<unsigned char, kKeyBytes> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  std::array<char, 2 * kKeyBytes + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
  sodium_memzero(bytes.data(), bytes.size());
  return std::string(hex.data(), 2 * kKeyBytes);
}

// A key that others on the machine may read lets them use the bridge: the file is kept to its
// owner, as it was created. A file that cannot be changed still serves; the log says why.
void keepToOwner(const std::filesystem::path& path) {
  auto changed = keyfile::KeepToOwner(path);
  if (!changed) {
    applog::Log(fmt::format("bridge: could not keep the pairing key file to its owner: {}", changed.error()));
  } else if (*changed) {
    applog::Log(fmt::format("bridge: the pairing key file {} was open to other users; now only its owner may "
                            "read and write it",
                            base::PathText(path)));
  }
}

}  // namespace

std::expected<std::string, localize::Error> TokenFile(const std::filesystem::path& path) {
  const std::filesystem::path folder =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (auto content = base::ReadFile(path)) {
      const std::string_view key = base::TrimSpace(*content);
      if (!isKey(key)) return std::unexpected(localize::Error("error.browserToken"));
      keepToOwner(path);
      return std::string(key);
    } else if (!content.error().NotFound()) {
      return std::unexpected(localize::Error::Plain(content.error().message));
    }

    auto key = newKey();
    if (!key) return key;
    if (auto made = base::CreateFolders(folder); !made) {
      return std::unexpected(localize::Error::Plain(made.error().message));
    }
    // The key is written in full to a fresh owner-only file beside the final one, which then
    // receives its name only if that name is still free. A reader therefore never sees a file
    // that is empty or half written, and a crash can leave at worst a stray temporary file,
    // never a key file that is empty for ever.
    auto temp = base::WriteTempFile(folder, ".browser-token-", ".tmp", *key);
    if (!temp) return std::unexpected(localize::Error::Plain(temp.error().message));
    auto linked = base::HardLink(*temp, path);
    auto removed = base::RemoveFile(*temp);
    if (linked) {
      if (!removed) return std::unexpected(localize::Error::Plain(removed.error().message));
      return key;
    }
    if (!linked.error().Exists()) return std::unexpected(localize::Error::Plain(linked.error().message));
    // Another instance created the key meanwhile: read the one it wrote.
  }
  return std::unexpected(
      localize::Error::Plain("the pairing key file " + base::PathText(path) + " keeps disappearing"));
}

}  // namespace quillmere::browserbridge
