#pragma once

#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillmere::base {

// An operating-system failure of a file operation, with the system's own text.
struct SysError {
  enum class Kind { Other, NotFound, Exists };
  Kind kind = Kind::Other;
  std::string message;  // e.g. "open /x/settings.json: Permission denied"

  bool NotFound() const { return kind == Kind::NotFound; }
  bool Exists() const { return kind == Kind::Exists; }
};

template <class T>
using SysResult = std::expected<T, SysError>;

// Reads a whole file.
SysResult<std::string> ReadFile(const std::filesystem::path& path);

// Whether a file exists; a failure other than absence is an error.
SysResult<bool> FileExists(const std::filesystem::path& path);

// Creates a folder and its missing parents with permissions 0700 (existing ones are kept).
SysResult<void> CreateFolders(const std::filesystem::path& folder);

// Creates a new file in folder named prefix + random digits + suffix, with permissions 0600,
// writes content and flushes it to disk. Returns the file's path.
SysResult<std::filesystem::path> WriteTempFile(const std::filesystem::path& folder,
                                               std::string_view prefix, std::string_view suffix,
                                               std::string_view content);

// Creates or truncates path with permissions 0600 and writes content.
SysResult<void> WriteFile(const std::filesystem::path& path, std::string_view content);

// Replaces to with from, atomically.
SysResult<void> RenameFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Gives the file from a second name; fails with Kind::Exists when to already exists.
SysResult<void> HardLink(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file; an absent file is no error.
SysResult<void> RemoveFile(const std::filesystem::path& path);

// Opens a file for appending, created with permissions 0600; a file that is there already is
// narrowed to the user as well. The stream is closed with std::fclose.
SysResult<std::FILE*> OpenAppend(const std::filesystem::path& path);

// Creates a new empty file with permissions 0600; Kind::Exists when there is one already.
SysResult<void> CreateNewFile(const std::filesystem::path& path);

// A path as UTF-8 text, whatever the platform keeps paths in (UTF-16 on Windows), for messages
// and for libraries that take UTF-8 file names.
inline std::string PathText(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The path a UTF-8 text names: the counterpart of PathText.
inline std::filesystem::path PathOf(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace quillmere::base
