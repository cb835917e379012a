#include "config/config.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "base/json.hpp"
#include "fmt/format.h"

namespace quillmere::config {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

Error sysFail(const base::SysError& e) { return Error::Plain(e.message); }

Error decodeFail(std::string_view detail) {
  return Error::Plain(fmt::format("invalid settings file: {}", detail));
}

std::optional<Error> take(const json& doc, const char* key, std::string& field) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return decodeFail(fmt::format("\"{}\" must be a text", key));
  field = it->get<std::string>();
  return std::nullopt;
}

std::optional<Error> take(const json& doc, const char* key, bool& field) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean()) return decodeFail(fmt::format("\"{}\" must be true or false", key));
  field = it->get<bool>();
  return std::nullopt;
}

std::optional<Error> take(const json& doc, const char* key, std::int64_t& field) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() &&
        it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return decodeFail(fmt::format("\"{}\" is out of range", key));
    }
    field = it->get<std::int64_t>();
    return std::nullopt;
  }
  return decodeFail(fmt::format("\"{}\" must be a whole number", key));
}

// Decodes the object onto the record: present keys overwrite, missing keys keep the defaults,
// unknown keys are ignored.
std::optional<Error> decode(const json& doc, Config& c) {
  if (!doc.is_object()) return decodeFail("not a JSON object");
  for (auto e : {take(doc, "schema", c.Schema), take(doc, "provider", c.Provider),
                 take(doc, "source", c.Source), take(doc, "endpoint", c.Endpoint),
                 take(doc, "model", c.Model), take(doc, "target", c.Target),
                 take(doc, "style", c.Style), take(doc, "custom_style", c.CustomStyle),
                 take(doc, "english_variant", c.EnglishVariant),
                 take(doc, "japanese_register", c.JapaneseRegister),
                 take(doc, "korean_register", c.KoreanRegister),
                 take(doc, "delay_ms", c.DelayMS), take(doc, "automatic", c.Automatic),
                 take(doc, "no_context", c.NoContext), take(doc, "glossary", c.Glossary),
                 take(doc, "no_update_check", c.NoUpdateCheck),
                 take(doc, "no_auto_download", c.NoAutoDownload),
                 take(doc, "auto_restart", c.AutoRestart), take(doc, "api_key", c.APIKey),
                 take(doc, "locale", c.Locale)}) {
    if (e) return e;
  }
  return std::nullopt;
}

// Files written before schema 2 may predate the provider choice or the MyMemory default.
void upgrade(const json& doc, Config& c) {
  if (c.Schema >= kSchema) return;
  if (c.Endpoint.empty() && c.Model.empty() && (c.Provider.empty() || c.Provider == "openai")) {
    c.Provider = "mymemory";
    c.Automatic = true;
  } else if (c.Provider == "mymemory" && !c.Endpoint.empty() && !c.Model.empty() &&
             !doc.contains("provider")) {
    c.Provider = "openai";
  }
}

}  // namespace

std::string Env(std::string_view name) {
  for (const char* prefix : {"QUILLMERE_", "VELLUMTIDE_"}) {
    auto full = std::string(prefix) + std::string(name);
    if (const char* value = std::getenv(full.c_str())) return value;
  }
  return {};
}

std::expected<fs::path, Error> Path() {
  auto folder = UserConfigFolder();
  if (!folder) return std::unexpected(folder.error());
  return PathIn(*folder);
}

std::expected<fs::path, Error> PathIn(const fs::path& configFolder) {
  const fs::path folder = configFolder / "Quillmere";
  const fs::path earlier = configFolder / "Vellumtide";
  const fs::path path = folder / "settings.json";
  for (const char* name : {"settings.json", "browser-token"}) {
    auto present = base::FileExists(folder / name);
    if (!present) return std::unexpected(sysFail(present.error()));
    if (*present) continue;
    auto old = base::ReadFile(earlier / name);
    if (!old) {
      if (old.error().NotFound()) continue;
      return std::unexpected(sysFail(old.error()));
    }
    if (auto made = base::CreateFolders(folder); !made) {
      return std::unexpected(sysFail(made.error()));
    }
    auto temp = base::WriteTempFile(folder, ".migration-", "", *old);
    if (!temp) return std::unexpected(sysFail(temp.error()));
    auto linked = base::HardLink(*temp, folder / name);
    (void)base::RemoveFile(*temp);
    if (!linked && !linked.error().Exists()) return std::unexpected(sysFail(linked.error()));
  }
  return path;
}

std::expected<Config, Error> Load(const fs::path& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    if (text.error().NotFound()) return Config{};
    return std::unexpected(sysFail(text.error()));
  }
  return Parse(*text);
}

std::expected<Config, Error> Parse(std::string_view text) {
  Config cfg;
  auto parsed = base::ParseJSON(text);
  if (!parsed) return std::unexpected(decodeFail(parsed.error()));
  const json& doc = *parsed;
  if (auto e = decode(doc, cfg)) return std::unexpected(*e);
  upgrade(doc, cfg);
  if (auto e = Validate(cfg)) return std::unexpected(*e);
  return cfg;
}

fs::path AsidePath(const fs::path& path) {
  fs::path aside = path;
  aside += ".bad";
  return aside;
}

std::expected<std::optional<fs::path>, Error> MoveAside(const fs::path& path) {
  const fs::path aside = AsidePath(path);
  if (auto moved = base::RenameFile(path, aside); !moved) {
    if (moved.error().NotFound()) return std::optional<fs::path>();
    return std::unexpected(sysFail(moved.error()));
  }
  // It may hold an API key: only the user may read it.
  std::error_code ec;
  fs::permissions(aside, fs::perms::owner_read | fs::perms::owner_write, ec);
  if (ec) {
    return std::unexpected(
        Error::Plain(fmt::format("chmod {}: {}", base::PathText(aside), ec.message())));
  }
  return std::optional<fs::path>(aside);
}

std::optional<Error> Validate(const Config& c) {
  const auto& p = c.Provider;
  if (!(p.empty() || p == "openai" || p == "mymemory" || p == "official" || p == "local")) {
    return Error("error.config.provider");
  }
  if (c.DelayMS < 300 || c.DelayMS > 5000) return Error("error.config.delay");
  if (c.Target.empty()) return Error("error.config.target");
  return std::nullopt;
}

std::string Encode(const Config& c) {
  ordered_json doc;
  auto text = [&](const char* key, const std::string& v, bool omitEmpty) {
    if (!omitEmpty || !v.empty()) doc[key] = v;
  };
  auto flag = [&](const char* key, bool v) {
    if (v) doc[key] = true;
  };
  doc["schema"] = c.Schema;
  text("provider", c.Provider, false);
  text("source", c.Source, false);
  text("endpoint", c.Endpoint, false);
  text("model", c.Model, false);
  text("target", c.Target, false);
  text("style", c.Style, true);
  text("custom_style", c.CustomStyle, true);
  text("english_variant", c.EnglishVariant, true);
  text("japanese_register", c.JapaneseRegister, true);
  text("korean_register", c.KoreanRegister, true);
  doc["delay_ms"] = c.DelayMS;
  doc["automatic"] = c.Automatic;
  flag("no_context", c.NoContext);
  text("glossary", c.Glossary, true);
  flag("no_update_check", c.NoUpdateCheck);
  flag("no_auto_download", c.NoAutoDownload);
  flag("auto_restart", c.AutoRestart);
  text("locale", c.Locale, true);
  return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::expected<void, Error> Save(const fs::path& path, const Config& cfg) {
  if (auto e = Validate(cfg)) return std::unexpected(*e);
  Config copy = cfg;
  copy.Schema = kSchema;
  const std::string content = Encode(copy);
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  if (auto made = base::CreateFolders(folder); !made) return std::unexpected(sysFail(made.error()));
  auto temp = base::WriteTempFile(folder, "settings-", ".tmp", content);
  if (!temp) return std::unexpected(sysFail(temp.error()));
  auto renamed = base::RenameFile(*temp, path);
  if (!renamed) {
    (void)base::RemoveFile(*temp);
    return std::unexpected(sysFail(renamed.error()));
  }
  return {};
}

}  // namespace quillmere::config
