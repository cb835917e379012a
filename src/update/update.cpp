#include "update/update.hpp"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "update/platform.hpp"

namespace quillmere::update {

using json = nlohmann::ordered_json;

// ---- Versions ----

std::optional<Version> ParseVersion(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.starts_with('v')) text.remove_prefix(1);
  std::uint64_t parts[3] = {};
  std::size_t count = 0;
  for (;;) {
    const std::size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    if (count == 3) return std::nullopt;
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty() || part.size() > 19) return std::nullopt;  // 19 digits always fit
    std::uint64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    parts[count++] = n;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (count != 3) return std::nullopt;
  return Version{parts[0], parts[1], parts[2]};
}

bool Newer(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major > b.major;
  if (a.minor != b.minor) return a.minor > b.minor;
  return a.patch > b.patch;
}

// ---- Errors ----

std::string_view SentinelText(Sentinel sentinel) {
  switch (sentinel) {
    case Sentinel::None: return "";
    case Sentinel::SignatureCheckFailed: return "signature check failed";
    case Sentinel::ChecksumMismatch: return "checksum mismatch";
    case Sentinel::InstallerTooLarge: return "installer too large";
    case Sentinel::DidNotStart: return "the new version did not start";
    case Sentinel::BadChecksum: return "bad checksum";
  }
  return "";
}

Error Error::Wrap(Sentinel s, std::string_view detail) {
  Error e = Plain(std::string(SentinelText(s)) + ": " + std::string(detail));
  e.sentinel = s;
  return e;
}

Error Error::Network(std::string file, std::string cause) {
  Error e = Plain(file + ": " + cause);
  e.net = NetError{std::move(file), std::move(cause)};
  return e;
}

// ---- The manifest ----

bool operator==(const Asset& a, const Asset& b) {
  if (a.url != b.url || a.file != b.file || a.sha256 != b.sha256 || a.size != b.size || a.signature != b.signature) {
    return false;
  }
  if (!a.update || !b.update) return !a.update && !b.update;
  return *a.update == *b.update;
}

namespace {

using base::EqualFoldASCII;

// Walks an object's members; each member whose name matches a field in any letter case is
// handed to that field's reader, so that of two spellings of one key the later one counts.
class Reader {
 public:
  explicit Reader(std::string& error) : error_(error) {}

  bool String(const json& value, std::string_view key, std::string& out) {
    if (value.is_null()) return true;
    if (!value.is_string()) return Fail(key, "a string");
    out = value.get<std::string>();
    return true;
  }

  bool Integer(const json& value, std::string_view key, std::int64_t& out) {
    if (value.is_null()) return true;
    if (value.is_number_integer()) {
      if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return Fail(key, "an integer in range");
      }
      out = value.get<std::int64_t>();
      return true;
    }
    return Fail(key, "an integer");
  }

  bool Notes(const json& value, std::string_view key, std::map<std::string, std::string>& out) {
    if (value.is_null()) return true;
    if (!value.is_object()) return Fail(key, "an object");
    for (const auto& [locale, text] : value.items()) {
      if (text.is_null()) {
        out[locale];
        continue;
      }
      if (!text.is_string()) return Fail(key, "an object of strings");
      out[locale] = text.get<std::string>();
    }
    return true;
  }

  // The six keys of an asset; returns whether key was one of them (ok set on a bad value).
  bool AssetKey(const json& value, std::string_view key, Asset& out, bool& ok, int depth) {
    if (EqualFoldASCII(key, "url")) {
      ok = String(value, key, out.url);
    } else if (EqualFoldASCII(key, "file")) {
      ok = String(value, key, out.file);
    } else if (EqualFoldASCII(key, "sha256")) {
      ok = String(value, key, out.sha256);
    } else if (EqualFoldASCII(key, "size")) {
      ok = Integer(value, key, out.size);
    } else if (EqualFoldASCII(key, "signature")) {
      ok = String(value, key, out.signature);
    } else if (EqualFoldASCII(key, "update")) {
      std::optional<Asset> inner;
      if (out.update) inner = *out.update;
      ok = OptionalAsset(value, key, inner, depth + 1);
      out.update = inner ? std::make_shared<const Asset>(std::move(*inner)) : nullptr;
    } else {
      return false;
    }
    return true;
  }

  bool OptionalAsset(const json& value, std::string_view key, std::optional<Asset>& out, int depth) {
    if (value.is_null()) {
      out.reset();
      return true;
    }
    if (!value.is_object()) return Fail(key, "an object");
    if (depth > kMaxDepth) return Fail(key, "nested less deeply");
    if (!out) out.emplace();
    for (const auto& [name, member] : value.items()) {
      bool ok = true;
      if (AssetKey(member, name, *out, ok, depth) && !ok) return false;
    }
    return true;
  }

  bool OptionalMacOS(const json& value, std::string_view key, std::optional<MacOS>& out) {
    if (value.is_null()) {
      out.reset();
      return true;
    }
    if (!value.is_object()) return Fail(key, "an object");
    if (!out) out.emplace();
    for (const auto& [name, member] : value.items()) {
      bool ok = true;
      if (AssetKey(member, name, out->universal, ok, 1)) {
        if (!ok) return false;
      } else if (EqualFoldASCII(name, "arm64")) {
        if (!OptionalAsset(member, name, out->arm64, 1)) return false;
      } else if (EqualFoldASCII(name, "x64")) {
        if (!OptionalAsset(member, name, out->x64, 1)) return false;
      }
    }
    return true;
  }

 private:
  // Assets hold one another only through "update": a manifest needs two levels, a few more are
  // carried, deeper ones are refused rather than followed.
  static constexpr int kMaxDepth = 8;

  bool Fail(std::string_view key, std::string_view what) {
    error_ = "manifest: " + base::Quote(key) + " is not " + std::string(what);
    return false;
  }
  std::string& error_;
};

json encodeAsset(const Asset& a) {
  json out = json::object();
  out["url"] = a.url;
  out["file"] = a.file;
  out["sha256"] = a.sha256;
  if (a.size != 0) out["size"] = a.size;
  if (!a.signature.empty()) out["signature"] = a.signature;
  if (a.update) out["update"] = encodeAsset(*a.update);
  return out;
}

json encodeOptionalAsset(const std::optional<Asset>& a) { return a ? encodeAsset(*a) : json(nullptr); }

std::optional<Asset> ifUsable(const Asset& a) {
  if (a.Usable()) return a;
  return std::nullopt;
}

}  // namespace

std::expected<Release, Error> DecodeRelease(std::string_view text) {
  // The first JSON value counts; anything after it is ignored. Members are read in the order
  // written, so of two spellings of a key the later one wins.
  const auto first = base::FirstJSONValue<json>(text);
  if (!first) return std::unexpected(Error::Plain("manifest: not valid JSON"));
  const json& doc = *first;
  Release r;
  if (doc.is_null()) return r;
  if (!doc.is_object()) return std::unexpected(Error::Plain("manifest: not a JSON object"));
  std::string error;
  Reader read(error);
  for (const auto& [name, value] : doc.items()) {
    bool ok = true;
    if (EqualFoldASCII(name, "version")) {
      ok = read.String(value, name, r.version);
    } else if (EqualFoldASCII(name, "build")) {
      ok = read.String(value, name, r.build);
    } else if (EqualFoldASCII(name, "date")) {
      ok = read.String(value, name, r.date);
    } else if (EqualFoldASCII(name, "notes")) {
      ok = read.String(value, name, r.notes);
    } else if (EqualFoldASCII(name, "notes_l10n")) {
      ok = read.Notes(value, name, r.notesL10n);
    } else if (EqualFoldASCII(name, "macos")) {
      ok = read.OptionalMacOS(value, name, r.macos);
    } else if (EqualFoldASCII(name, "windows")) {
      ok = read.OptionalAsset(value, name, r.windows, 1);
    }
    if (!ok) return std::unexpected(Error::Plain(error));
  }
  return r;
}

std::string EncodeRelease(const Release& r) {
  json out = json::object();
  out["version"] = r.version;
  out["build"] = r.build;
  out["date"] = r.date;
  if (!r.notes.empty()) out["notes"] = r.notes;
  if (!r.notesL10n.empty()) {
    json notes = json::object();
    for (const auto& [locale, text] : r.notesL10n) notes[locale] = text;
    out["notes_l10n"] = std::move(notes);
  }
  if (r.macos) {
    json mac = encodeAsset(r.macos->universal);
    mac["arm64"] = encodeOptionalAsset(r.macos->arm64);
    mac["x64"] = encodeOptionalAsset(r.macos->x64);
    out["macos"] = std::move(mac);
  } else {
    out["macos"] = nullptr;
  }
  out["windows"] = encodeOptionalAsset(r.windows);
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<Asset> Release::Asset(std::string_view system, std::string_view arch) const {
  if (system == "windows") return windows ? ifUsable(*windows) : std::nullopt;
  if (system == "darwin" && macos) {
    const std::optional<update::Asset>& entry = arch == "arm64" ? macos->arm64 : arch == "amd64" ? macos->x64 : std::nullopt;
    if (entry && entry->Usable()) return entry;
    return ifUsable(macos->universal);
  }
  return std::nullopt;
}

std::optional<Asset> Release::UpdateAsset(std::string_view system, std::string_view arch) const {
  if (system == "windows") return Asset(system, arch);
  if (system == "darwin" && macos) {
    const std::optional<update::Asset>& entry = arch == "arm64" ? macos->arm64 : arch == "amd64" ? macos->x64 : std::nullopt;
    if (entry && entry->update) return ifUsable(*entry->update);
  }
  return std::nullopt;
}

std::string Release::NotesFor(std::string_view locale) const {
  if (auto it = notesL10n.find(std::string(locale)); it != notesL10n.end() && !it->second.empty()) {
    return it->second;
  }
  if (const std::size_t dash = locale.find('-'); dash != std::string_view::npos) {
    if (auto it = notesL10n.find(std::string(locale.substr(0, dash))); it != notesL10n.end() && !it->second.empty()) {
      return it->second;
    }
  }
  return notes;
}

// ---- The client ----

std::string DefaultManifestURL() { return "https://" QUILLMERE_UPDATE_HOST "/quillmere/latest.json"; }

std::shared_ptr<const base::HttpClient> UpdateHTTP() {
  static const auto client = std::make_shared<const base::HttpClient>(
      base::HttpClient::Options{.timeout = std::chrono::milliseconds(0), .headerTimeout = std::chrono::seconds(30)});
  return client;
}

const base::HttpClient& Client::HTTP() const { return http ? *http : *UpdateHTTP(); }

std::string Client::UserAgent() const { return "Quillmere/" + version; }

std::expected<Checked, Error> Client::Check(const base::CancelToken& cancel, std::string_view system,
                                            std::string_view arch) const {
  const base::CancelToken token = cancel.WithTimeout(std::chrono::seconds(30));
  std::string address = url;
  if (address.empty()) {
    address = config::Env("UPDATE_URL");
  }
  if (address.empty()) address = DefaultManifestURL();

  base::HttpRequest request;
  request.url = address;
  request.headers = {{"User-Agent", UserAgent()}};
  auto reply = HTTP().Do(token, request, base::BodyOf200(kManifestLimit));
  if (!reply) {
    Error e = Error::Plain(reply.error().message);
    e.canceled = reply.error().kind == base::HttpErrorKind::Canceled;
    return std::unexpected(std::move(e));
  }
  if (reply->status != 200) return std::unexpected(Error::Plain("HTTP " + std::to_string(reply->status)));
  auto release = DecodeRelease(reply->body);
  if (!release) return std::unexpected(release.error());
  const auto theirs = ParseVersion(release->version);
  if (!theirs) return std::unexpected(Error::Plain("bad version " + base::Quote(release->version)));
  // A running version that does not parse (a development build) compares as 0.0.0.
  const Version ours = ParseVersion(version).value_or(Version{});
  Checked out;
  out.newer = release->Asset(system, arch).has_value() && Newer(*theirs, ours);
  out.release = std::move(*release);
  return out;
}

std::vector<std::filesystem::path> CacheDirs() {
  std::vector<std::filesystem::path> dirs;
  if (auto cache = platform::CacheFolder()) dirs.push_back(*cache / "Quillmere" / "updates");
  return dirs;
}

std::vector<std::filesystem::path> Dirs() {
  std::vector<std::filesystem::path> dirs;
  if (auto home = platform::HomeFolder()) {
    std::error_code ec;
    if (std::filesystem::is_directory(*home / "Downloads", ec)) dirs.push_back(*home / "Downloads");
  }
  for (auto& dir : CacheDirs()) dirs.push_back(std::move(dir));
  return dirs;
}

}  // namespace quillmere::update
