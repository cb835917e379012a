#pragma once

// Self-update, network side: release versions, the release manifest the publisher serves over
// HTTPS, choosing the asset for this computer, and downloading an asset with resume, retries
// and its checksum. Nothing here shows or logs anything: every operation returns its error.

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "base/http.hpp"

namespace quillmere::update {

// ---- Versions ----

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;

  friend bool operator==(const Version&, const Version&) = default;
};

// "1.2.3" or "v1.2.3", white space around it allowed; anything else is nullopt.
std::optional<Version> ParseVersion(std::string_view text);

// Whether a is a later release than b (major first, then minor, then patch).
bool Newer(const Version& a, const Version& b);

// ---- Errors ----

// Errors recognised by identity, also when another error wraps them.
enum class Sentinel {
  None,
  SignatureCheckFailed,  // "signature check failed"
  ChecksumMismatch,      // "checksum mismatch"
  InstallerTooLarge,     // "installer too large"
  DidNotStart,           // "the new version did not start"
  BadChecksum,           // "bad checksum": the manifest's "sha256" is not 64 hexadecimal digits
};
std::string_view SentinelText(Sentinel sentinel);

// A download failure worth retrying, which keeps the partial file.
struct NetError {
  std::string File;  // the file being downloaded
  std::string Err;   // the cause
};

struct Error {
  std::string message;                  // the whole text
  Sentinel sentinel = Sentinel::None;   // the sentinel this error is or wraps
  std::optional<NetError> net;          // set for a NetError
  bool canceled = false;                // the caller's token ended the operation

  const std::string& Text() const { return message; }
  bool Is(Sentinel s) const { return s != Sentinel::None && sentinel == s; }
  bool Net() const { return net.has_value(); }
  bool Canceled() const { return canceled; }
  // Whether the version this error came from is refused for the rest of the run: its file does
  // not match its checksum or has none that could, is not signed by the publisher, or did not
  // start. Fetching it again would fail the same way.
  bool RefusesVersion() const {
    return Is(Sentinel::ChecksumMismatch) || Is(Sentinel::SignatureCheckFailed) || Is(Sentinel::DidNotStart) ||
           Is(Sentinel::BadChecksum);
  }

  static Error Plain(std::string text) {
    Error e;
    e.message = std::move(text);
    return e;
  }
  static Error Of(Sentinel s) {
    Error e = Plain(std::string(SentinelText(s)));
    e.sentinel = s;
    return e;
  }
  // "sentinel: detail", recognised as the sentinel.
  static Error Wrap(Sentinel s, std::string_view detail);
  // An error with a text of its own, recognised as the sentinel.
  static Error Marked(Sentinel s, std::string text) {
    Error e = Plain(std::move(text));
    e.sentinel = s;
    return e;
  }
  static Error Network(std::string file, std::string cause);
};

// ---- The manifest ----

struct Asset {
  std::string url;
  std::string file;    // empty: the last path segment of url
  std::string sha256;  // hexadecimal, either letter case
  std::int64_t size = 0;  // exact size in bytes; 0 is unknown
  std::string signature;  // standard Base64 of the publisher's Ed25519 signature
  std::shared_ptr<const Asset> update;  // a separate self-update file (macOS entries only)

  // Both an address and a checksum.
  bool Usable() const { return !url.empty() && !sha256.empty(); }

  friend bool operator==(const Asset& a, const Asset& b);
};

// The macOS entries: a universal asset (its keys at the object's own top level) and one per
// architecture. Carried unchanged; only read on other systems.
struct MacOS {
  Asset universal;
  std::optional<Asset> arm64;
  std::optional<Asset> x64;

  friend bool operator==(const MacOS&, const MacOS&) = default;
};

struct Release {
  std::string version;  // as written, e.g. "v1.2.3"
  std::string build;
  std::string date;
  std::string notes;
  std::map<std::string, std::string> notesL10n;  // "notes_l10n": interface language -> notes
  std::optional<MacOS> macos;
  std::optional<update::Asset> windows;

  // The asset to download for this system ("windows", "darwin") and architecture ("amd64",
  // "arm64"), when it is usable.
  std::optional<update::Asset> Asset(std::string_view system, std::string_view arch) const;
  // The asset a self-update installs.
  std::optional<update::Asset> UpdateAsset(std::string_view system, std::string_view arch) const;
  // The notes for an interface language ("pt-BR" falls back to "pt", then to the default notes).
  std::string NotesFor(std::string_view locale) const;

  friend bool operator==(const Release&, const Release&) = default;
};

// Reads a release record. Unknown keys are ignored, missing ones read as empty, key names
// match in any letter case; a value of the wrong type is an error.
std::expected<Release, Error> DecodeRelease(std::string_view text);
// Writes the record with exactly its keys, in their order, leaving out the optional empty ones.
std::string EncodeRelease(const Release& release);

// ---- The client ----

// The longest manifest read.
inline constexpr std::size_t kManifestLimit = 65536;
// The largest installer accepted when the manifest gives no size.
inline constexpr std::int64_t kInstallerLimit = 536870912;

// The address of the manifest built into this program.
std::string DefaultManifestURL();

// The HTTP client of update calls: 30 seconds for the response headers, no overall limit.
std::shared_ptr<const base::HttpClient> UpdateHTTP();

// Progress of a download: bytes done, bytes expected (-1 when unknown). Called on the
// downloading thread between blocks.
using Progress = std::function<void(std::int64_t done, std::int64_t total)>;

struct Checked {
  Release release;
  bool newer = false;  // a usable asset for the system, and a later version than the client's
};

class Client {
 public:
  std::string url;      // the manifest's address; empty: $QUILLMERE_UPDATE_URL, else the default
  std::string version;  // the version to compare against, also sent in the User-Agent
  std::shared_ptr<const base::HttpClient> http;  // null: UpdateHTTP()

  // A download attempt ends when nothing arrives for this long.
  std::chrono::milliseconds watchdog{std::chrono::seconds(30)};
  // The waits before the first, second and third retry of a download.
  std::array<std::chrono::milliseconds, 3> retryWaits{std::chrono::seconds(2), std::chrono::seconds(5),
                                                       std::chrono::seconds(15)};

  // Fetches the manifest (at most 30 seconds) and tells whether it offers something newer.
  std::expected<Checked, Error> Check(const base::CancelToken& cancel, std::string_view system,
                                      std::string_view arch) const;

  // Downloads the asset into the first usable folder, resuming an earlier partial download,
  // and returns the finished file's path once its checksum matches.
  //
  // A folder must belong to the user and give group and others no access; the user's own
  // Downloads folder (~/Downloads) may be readable by others, as it usually is, but not
  // writable. Other folders are passed over ("download folder <path> belongs to another user",
  // "download folder <path> is open to other users (mode 0777)"); missing ones are created
  // owner-only.
  //
  // Two downloads of one asset (two instances of the program) never write into one partial
  // file: the second waits for the first through the retry waits and takes its finished file,
  // or gives up this round with the NetError "another download of this file is running".
  //
  // The finished file never replaces another file of the same name: it is named "name (1).ext",
  // "name (2).ext" and so on instead.
  std::expected<std::filesystem::path, Error> Download(const base::CancelToken& cancel, const Progress& progress,
                                                       const Asset& asset,
                                                       std::span<const std::filesystem::path> folders) const;

 private:
  const base::HttpClient& HTTP() const;
  std::string UserAgent() const;
};

// The download folders of self-update: the user's cache folder + "Quillmere/updates", none when
// the cache folder cannot be found. A temporary folder shared with other users never holds a
// download.
std::vector<std::filesystem::path> CacheDirs();
// The folders of the manual installer download: ~/Downloads when it exists, then CacheDirs().
std::vector<std::filesystem::path> Dirs();

// The name a download in progress is kept under: "." + name + "." + the checksum's first 16
// characters in lower case + ".part".
std::string PartialName(std::string_view name, std::string_view sha256);

// Whether text can be a SHA-256: 64 hexadecimal digits in either letter case. Anything else
// is refused before it can name a file ("bad checksum %q", recognised as BadChecksum).
bool IsSha256(std::string_view text);

// The file's SHA-256 as 64 lower-case hexadecimal digits. A symbolic link is not followed.
std::expected<std::string, Error> fileSum(const std::filesystem::path& path);
// The SHA-256 of the rest of an open file, the same way; name is for the error's text.
std::expected<std::string, Error> StreamSum(std::FILE* file, const std::filesystem::path& name);

}  // namespace quillmere::update
