#pragma once

// What the update package needs from the operating system, implemented once per system under
// linux/ and windows/. Each function is one or two calls of the platform.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/cancel.hpp"

namespace quillmere::update::platform {

// The user's local cache folder ($XDG_CACHE_HOME or ~/.cache; on Windows the local application
// data folder), nullopt when it cannot be determined.
std::optional<std::filesystem::path> CacheFolder();
// The user's home folder, nullopt when unknown.
std::optional<std::filesystem::path> HomeFolder();
// The system's temporary folder.
std::filesystem::path TempFolder();

// A file open for writing, owner read/write only.
class File {
 public:
  virtual ~File() = default;
  virtual std::expected<std::int64_t, std::string> Size() = 0;
  virtual std::expected<void, std::string> Truncate() = 0;  // to 0 bytes, writing from the start
  virtual std::expected<void, std::string> Write(std::span<const char> data) = 0;  // appends
  virtual std::expected<void, std::string> Close() = 0;
};

enum class OpenMode {
  Keep,     // create if needed, keep the content, write at its end
  Program,  // create or truncate, runnable by its owner
};
// Never opens through a symbolic link: a link in path's place fails with "the file is a
// symbolic link".
std::expected<std::unique_ptr<File>, std::string> Open(const std::filesystem::path& path, OpenMode mode);

// A failed open of a partial file, and whether it failed because another download holds it.
struct OpenFailure {
  std::string message;
  bool busy = false;
};
// Opens a download's partial file like Open(path, OpenMode::Keep) and takes an exclusive
// advisory lock on it, held until the file is closed, so that two instances of the program
// never write into one partial file. The file returned is the one at path once locked (one
// that the lock's previous holder renamed or deleted is passed over).
std::expected<std::unique_ptr<File>, OpenFailure> OpenLocked(const std::filesystem::path& path);

// Opens a file for reading, never through a symbolic link.
std::expected<std::FILE*, std::string> OpenForReading(const std::filesystem::path& path);

// Whether folder may hold downloads and staged programs: it must be a folder (a link to one
// counts as the folder) owned by the user running the program that gives group and others no
// access (with othersMayRead, no write access). The error names the folder and why: "<folder> belongs to another user", "<folder>
// is open to other users (mode 0777)".
std::expected<void, std::string> CheckPrivate(const std::filesystem::path& folder, bool othersMayRead);

// A failed rename, and whether it failed because another process holds the file (sharing or
// lock violation; a rename is never refused for that on Linux) or because to already exists
// (only when asked not to replace it).
struct RenameFailure {
  std::string message;
  bool inUse = false;
  bool exists = false;
};
std::optional<RenameFailure> Rename(const std::filesystem::path& from, const std::filesystem::path& to);
// Renames from to to only while to does not exist, as one step.
std::optional<RenameFailure> RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Hides a file or folder from the file manager (on Linux the leading "." of its name does).
void MarkHidden(const std::filesystem::path& path);

// Runs program with args, its output discarded, and waits for it to exit with status 0. It is
// killed when the time limit passes or the token ends.
std::expected<void, std::string> Run(const base::CancelToken& cancel, const std::filesystem::path& program,
                                     const std::vector<std::string>& args, std::chrono::milliseconds limit);

}  // namespace quillmere::update::platform
