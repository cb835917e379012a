#pragma once

// The log files: the process-wide logger sent to "quillmere.log" in the log folder, rotated at
// 2 MiB with one older generation ("quillmere.log.1"), with a copy on standard error; the logger
// of changes; and the diagnostics archive for support.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "applog/applog.hpp"
#include "base/file.hpp"

namespace quillmere::applog {

inline constexpr std::int64_t kRotateAt = 2 * 1024 * 1024;
inline constexpr std::string_view kLogName = "quillmere.log";
inline constexpr std::string_view kOldLogName = "quillmere.log.1";

// The log folder: "Quillmere/logs" in the user's configuration folder.
std::expected<std::filesystem::path, std::string> Dir();

// Creates the log folder (for the user only), opens the log file and sends the process-wide
// logger to it and to standard error. Gives the log file's path; on failure the logger keeps
// writing to standard error only.
std::expected<std::filesystem::path, std::string> Start();

// The file writer: appends to the log file and rotates it before a line would take it past
// 2 MiB. Writing never fails for the caller.
class rotating final : public Sink {
 public:
  // Opens path for appending; nullptr with the error when it cannot.
  static std::expected<std::shared_ptr<rotating>, std::string> Open(std::filesystem::path path);
  ~rotating() override;
  void Write(std::string_view line) override;

 private:
  explicit rotating(std::filesystem::path path) : path_(std::move(path)) {}
  base::SysResult<void> open();

  std::mutex mu_;
  std::filesystem::path path_;
  std::FILE* f_ = nullptr;
  std::int64_t size_ = 0;
};

// Writes every line to each sink in order.
std::shared_ptr<Sink> Tee(std::vector<std::shared_ptr<Sink>> sinks);

// A logger of changes: a line for a topic is written only when it differs from the last one
// written for that topic.
class Changes {
 public:
  void Printf(std::string_view topic, std::string message);

 private:
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> last_;
};

// The one logger of changes the application shares (topics "capture" and "permission").
Changes& SharedChanges();

// Writes "Quillmere-diagnostics-YYYYMMDD-HHMMSS.zip" into folder, replacing a file of that name:
// the log files that exist, then the given entries (name, bytes), each compressed with Deflate.
// A partial archive is deleted on failure. Gives the archive's path.
std::expected<std::filesystem::path, std::string> Export(
    const std::filesystem::path& folder, const std::vector<std::pair<std::string, std::string>>& entries);
// The same, with the log files taken from logFolder (Export uses Dir()), and the archive named
// for the moment at.
std::expected<std::filesystem::path, std::string> ExportFrom(
    const std::filesystem::path& logFolder, const std::filesystem::path& folder,
    const std::vector<std::pair<std::string, std::string>>& entries,
    std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

// Where the export goes: the home folder's "Desktop" when it is a folder, else its "Downloads",
// else the home folder; the current folder when the home folder is unknown.
std::filesystem::path ExportFolder();

}  // namespace quillmere::applog
