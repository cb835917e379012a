#pragma once

// The user's settings: the record, its file "settings.json", where the file lives and its
// carry-over from the program's earlier folder, and the environment lookup with the program's
// prefix.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "localize/localize.hpp"

namespace quillmere::config {

using localize::Error;

// The settings record, copied by value wherever it is handed over. Fields in file order.
struct Config {
  std::int64_t Schema = 0;
  std::string Provider = "mymemory";
  std::string Source = "zh-CN";
  std::string Endpoint;
  std::string Model;
  std::string Target = "English";
  std::string Style;
  std::string CustomStyle;
  std::string EnglishVariant;
  std::string JapaneseRegister;
  std::string KoreanRegister;
  std::int64_t DelayMS = 800;
  bool Automatic = true;
  bool NoContext = false;
  std::string Glossary;
  bool NoUpdateCheck = false;
  bool NoAutoDownload = false;
  bool AutoRestart = false;
  std::string APIKey;  // only as found in files written before the key moved out; never written
  std::string Locale;

  friend bool operator==(const Config&, const Config&) = default;
};

// The schema number written into every saved file.
inline constexpr std::int64_t kSchema = 2;

// The program's environment variable: "QUILLMERE_" + name when it exists (even empty), else
// "VELLUMTIDE_" + name, else empty.
std::string Env(std::string_view name);

// The user's configuration folder (on Linux $XDG_CONFIG_HOME, default ~/.config).
std::expected<std::filesystem::path, Error> UserConfigFolder();

// The settings file path in the user's configuration folder, after carrying "settings.json"
// and "browser-token" over from the earlier folder when only that one has them.
std::expected<std::filesystem::path, Error> Path();
std::expected<std::filesystem::path, Error> PathIn(const std::filesystem::path& configFolder);

// Reads the settings: defaults for a missing file, older files upgraded, the result validated.
std::expected<Config, Error> Load(const std::filesystem::path& path);

// Decodes the content of a settings file onto the defaults, upgrades and validates it.
std::expected<Config, Error> Parse(std::string_view text);

// Validates and writes the settings atomically (0600 file in 0700 folders).
std::expected<void, Error> Save(const std::filesystem::path& path, const Config& cfg);

// Where a settings file that could not be read is kept once it is moved aside: path + ".bad".
std::filesystem::path AsidePath(const std::filesystem::path& path);

// Moves a settings file that could not be read out of the way of the next save, to
// AsidePath(path) with permissions 0600, replacing a file kept there earlier. Returns where it
// went, or nullopt when there is no file at path any more.
std::expected<std::optional<std::filesystem::path>, Error> MoveAside(
    const std::filesystem::path& path);

// The first failing check: "error.config.provider", "error.config.delay", "error.config.target".
std::optional<Error> Validate(const Config& cfg);

// The file's JSON text for a record: keys in order, empty optional keys left out, no "api_key".
std::string Encode(const Config& cfg);

}  // namespace quillmere::config
