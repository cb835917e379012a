#include "applog/logfile.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/crash.hpp"
#include "base/file.hpp"
#include "base/localtime.hpp"
#include "base/zip_api.hpp"
#include "config/config.hpp"

namespace quillmere::applog {
namespace {

class TeeSink final : public Sink {
 public:
  explicit TeeSink(std::vector<std::shared_ptr<Sink>> sinks) : sinks_(std::move(sinks)) {}
  void Write(std::string_view line) override {
    for (const auto& sink : sinks_) sink->Write(line);
  }

 private:
  std::vector<std::shared_ptr<Sink>> sinks_;
};

}  // namespace

std::expected<std::filesystem::path, std::string> Dir() {
  auto folder = config::UserConfigFolder();
  if (!folder) return std::unexpected(folder.error().Text());
  return *folder / "Quillmere" / "logs";
}

std::expected<std::shared_ptr<rotating>, std::string> rotating::Open(std::filesystem::path path) {
  std::shared_ptr<rotating> w(new rotating(std::move(path)));
  if (auto opened = w->open(); !opened) return std::unexpected(opened.error().message);
  return w;
}

base::SysResult<void> rotating::open() {
  auto opened = base::OpenAppend(path_);
  if (!opened) return std::unexpected(opened.error());
  f_ = *opened;
  const long end = std::fseek(f_, 0, SEEK_END) == 0 ? std::ftell(f_) : 0;
  size_ = end > 0 ? static_cast<std::int64_t>(end) : 0;
  base::SetCrashOutput(::fileno(f_));
  return {};
}

rotating::~rotating() {
  if (f_ != nullptr) {
    base::SetCrashOutput(-1);
    std::fclose(f_);
  }
}

void rotating::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  if (f_ == nullptr) return;
  // An empty file is already fresh: a line longer than the limit goes into it as it is.
  if (size_ > 0 && size_ + static_cast<std::int64_t>(line.size()) > kRotateAt) {
    base::SetCrashOutput(-1);
    std::fclose(f_);
    f_ = nullptr;
    std::error_code ec;
    std::filesystem::rename(path_, std::filesystem::path(path_).concat(".1"), ec);  // a failure is ignored
    if (!open()) return;  // no file from now on
  }
  const std::size_t written = std::fwrite(line.data(), 1, line.size(), f_);
  std::fflush(f_);
  size_ += static_cast<std::int64_t>(written);
}

std::shared_ptr<Sink> Tee(std::vector<std::shared_ptr<Sink>> sinks) {
  return std::make_shared<TeeSink>(std::move(sinks));
}

std::expected<std::filesystem::path, std::string> Start() {
  auto dir = Dir();
  if (!dir) return std::unexpected(dir.error());
  if (auto made = base::CreateFolders(*dir); !made) return std::unexpected(made.error().message);
  const auto path = *dir / std::string(kLogName);
  auto file = rotating::Open(path);
  if (!file) return std::unexpected(file.error());
  SetSink(Tee({*file, StandardError()}));
  return path;
}

void Changes::Printf(std::string_view topic, std::string message) {
  {
    std::lock_guard lock(mu_);
    auto it = last_.find(topic);
    if (it != last_.end() && it->second == message) return;
    if (it == last_.end()) {
      last_.emplace(std::string(topic), message);
    } else {
      it->second = message;
    }
  }
  Log(fmt::format("{}: {}", topic, message));
}

Changes& SharedChanges() {
  static Changes changes;
  return changes;
}

std::filesystem::path ExportFolder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::filesystem::path(".") : cwd;
  }
  const std::filesystem::path base(home);
  for (const char* name : {"Desktop", "Downloads"}) {
    std::error_code ec;
    if (std::filesystem::is_directory(base / name, ec)) return base / name;
  }
  return base;
}

namespace {

// libzip's functions. Only called once Archive::Create has found the library loaded.
const base::ZipApi& zip() { return *base::Zip(); }

// The zip archive being written. libzip writes into a temporary file of its own and puts it in
// place only when the archive is closed, so an archive already at the path keeps its content
// until then. When no file was there, an empty one for the user only is made first (libzip
// keeps the mode of the file it replaces); a failed export removes that file and nothing else.
class Archive {
 public:
  explicit Archive(std::filesystem::path path) : path_(std::move(path)) {}
  ~Archive() {
    if (zip_ != nullptr) zip().discard(zip_);
    if (created_ && !done_) {
      std::error_code ec;
      std::filesystem::remove(path_, ec);
    }
  }

  std::optional<std::string> Create() {
    if (const auto& loaded = base::Zip(); !loaded) return fmt::format("create {}: {}", base::PathText(path_), loaded.error());
    created_ = base::CreateNewFile(path_).has_value();
    int error = 0;
    zip_ = zip().open(base::PathText(path_).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (zip_ == nullptr) {
      zip_error_t ze;
      zip().error_init_with_code(&ze, error);
      std::string message = fmt::format("create {}: {}", base::PathText(path_), zip().error_strerror(&ze));
      zip().error_fini(&ze);
      return message;
    }
    return std::nullopt;
  }

  std::optional<std::string> Add(const std::string& name, std::string data) {
    buffers_.push_back(std::move(data));  // libzip reads the data when the archive is closed
    const std::string& bytes = buffers_.back();
    zip_source_t* source = zip().source_buffer(zip_, bytes.data(), bytes.size(), 0);
    if (source == nullptr) return fmt::format("add {}: {}", name, zip().strerror(zip_));
    const zip_int64_t index = zip().file_add(zip_, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip().source_free(source);
      return fmt::format("add {}: {}", name, zip().strerror(zip_));
    }
    if (zip().set_file_compression(zip_, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0) {
      return fmt::format("compress {}: {}", name, zip().strerror(zip_));
    }
    return std::nullopt;
  }

  std::optional<std::string> Finish() {
    if (zip().close(zip_) != 0) {
      std::string message = fmt::format("write {}: {}", base::PathText(path_), zip().strerror(zip_));
      return message;  // the destructor discards the handle and removes the file
    }
    zip_ = nullptr;
    done_ = true;
    // The archive holds the logs: for the user only, also when it replaced a file of another mode.
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);
    if (ec) return fmt::format("restrict {}: {}", base::PathText(path_), ec.message());
    return std::nullopt;
  }

 private:
  std::filesystem::path path_;
  zip_t* zip_ = nullptr;
  std::deque<std::string> buffers_;  // a deque: adding one never moves the others
  bool created_ = false;               // the file at path_ was made by this export
  bool done_ = false;
};

}  // namespace

std::expected<std::filesystem::path, std::string> ExportFrom(
    const std::filesystem::path& logFolder, const std::filesystem::path& folder,
    const std::vector<std::pair<std::string, std::string>>& entries, std::chrono::system_clock::time_point at) {
  const std::tm tm = base::LocalTime(at);
  const auto path = folder / fmt::format("Quillmere-diagnostics-{:04}{:02}{:02}-{:02}{:02}{:02}.zip",
                                         tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                         tm.tm_min, tm.tm_sec);
  Archive archive(path);
  if (auto failed = archive.Create()) return std::unexpected(*failed);
  for (std::string_view name : {kOldLogName, kLogName}) {
    auto data = base::ReadFile(logFolder / std::string(name));
    if (!data) {
      if (data.error().kind == base::SysError::Kind::NotFound) continue;
      return std::unexpected(data.error().message);
    }
    if (auto failed = archive.Add(std::string(name), std::move(*data))) return std::unexpected(*failed);
  }
  for (const auto& [name, bytes] : entries) {
    if (auto failed = archive.Add(name, bytes)) return std::unexpected(*failed);
  }
  if (auto failed = archive.Finish()) return std::unexpected(*failed);
  return path;
}

std::expected<std::filesystem::path, std::string> Export(
    const std::filesystem::path& folder, const std::vector<std::pair<std::string, std::string>>& entries) {
  auto logs = Dir();
  if (!logs) return std::unexpected(logs.error());
  return ExportFrom(*logs, folder, entries);
}

}  // namespace quillmere::applog
