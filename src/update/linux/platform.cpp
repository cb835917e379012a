// The update package's needs on Linux.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "update/platform.hpp"

extern char** environ;

namespace quillmere::update::platform {
namespace {

namespace fs = std::filesystem;

std::string sysText(std::string_view op, const fs::path& path, int err) {
  return std::string(op) + " " + path.string() + ": " + std::strerror(err);
}

// With O_NOFOLLOW, a link in the file's place fails with ELOOP.
std::string openText(const fs::path& path, int err) {
  if (err == ELOOP) return "open " + path.string() + ": the file is a symbolic link";
  return sysText("open", path, err);
}

class PosixFile final : public File {
 public:
  PosixFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  int Fd() const { return fd_; }

  std::expected<std::int64_t, std::string> Size() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::unexpected(sysText("stat", path_, errno));
    return static_cast<std::int64_t>(st.st_size);
  }
  std::expected<void, std::string> Truncate() override {
    if (::ftruncate(fd_, 0) != 0) return std::unexpected(sysText("truncate", path_, errno));
    return {};
  }
  std::expected<void, std::string> Write(std::span<const char> data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(sysText("write", path_, errno));
      }
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }
  std::expected<void, std::string> Close() override {
    if (fd_ < 0) return {};
    const int rc = ::close(std::exchange(fd_, -1));
    if (rc != 0) return std::unexpected(sysText("close", path_, errno));
    return {};
  }

 private:
  int fd_;
  fs::path path_;
};

}  // namespace

std::optional<fs::path> CacheFolder() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg != '\0') {
    fs::path folder(xdg);
    if (folder.is_absolute()) return folder;
    return std::nullopt;
  }
  if (auto home = HomeFolder()) return *home / ".cache";
  return std::nullopt;
}

std::optional<fs::path> HomeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
  return std::nullopt;
}

fs::path TempFolder() {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : temp;
}

std::expected<std::unique_ptr<File>, std::string> Open(const fs::path& path, OpenMode mode) {
  // O_APPEND keeps every write at the end, also after the file was truncated.
  const int flags = mode == OpenMode::Keep ? O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW
                                           : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
  const mode_t perms = mode == OpenMode::Keep ? 0600 : 0700;
  const int fd = ::open(path.c_str(), flags, perms);
  if (fd < 0) return std::unexpected(openText(path, errno));
  return std::make_unique<PosixFile>(fd, path);
}

std::expected<std::unique_ptr<File>, OpenFailure> OpenLocked(const fs::path& path) {
  for (;;) {
    auto file = Open(path, OpenMode::Keep);
    if (!file) return std::unexpected(OpenFailure{file.error(), false});
    const int fd = static_cast<PosixFile&>(**file).Fd();
    int rc;
    while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      if (errno == EWOULDBLOCK) return std::unexpected(OpenFailure{"lock " + path.string() + ": held by another download", true});
      return std::unexpected(OpenFailure{sysText("lock", path, errno), false});
    }
    // The holder before us may have finished (renamed the file) or given up (deleted it)
    // between our open and our lock: then the file is no longer at path, and a new one is.
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0) return std::unexpected(OpenFailure{sysText("stat", path, errno), false});
    if (::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      return std::move(*file);
    }
  }
}

std::expected<std::FILE*, std::string> OpenForReading(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(openText(path, errno));
  std::FILE* file = ::fdopen(fd, "rb");
  if (file == nullptr) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(sysText("open", path, err));
  }
  return file;
}

std::expected<void, std::string> CheckPrivate(const fs::path& folder, bool othersMayRead) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::unexpected(sysText("stat", folder, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(folder.string() + " is not a folder");
  if (st.st_uid != ::geteuid()) return std::unexpected(folder.string() + " belongs to another user");
  const mode_t shared = st.st_mode & (othersMayRead ? mode_t{022} : mode_t{077});
  if (shared != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::unexpected(folder.string() + " is open to other users (mode " + mode + ")");
  }
  return {};
}

std::optional<RenameFailure> Rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return std::nullopt;
  const int err = errno;
  // Linux never refuses a rename because the file is open or running.
  return RenameFailure{"rename " + from.string() + " " + to.string() + ": " + std::strerror(err), false, false};
}

std::optional<RenameFailure> RenameNoReplace(const fs::path& from, const fs::path& to) {
  int err = 0;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return std::nullopt;
  err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A file system without the flag: a second name, which is never made over an existing
    // file, then the first name removed.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return std::nullopt;
    }
    err = errno;
  }
  return RenameFailure{"rename " + from.string() + " " + to.string() + ": " + std::strerror(err), false, err == EEXIST};
}

void MarkHidden(const fs::path&) {}

std::expected<void, std::string> Run(const base::CancelToken& cancel, const fs::path& program,
                                     const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  std::vector<std::string> owned;
  owned.push_back(program.string());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected("start " + program.filename().string() + ": " + std::strerror(rc));

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return std::unexpected(std::string("wait: ") + std::strerror(errno));
    const bool late = Clock::now() >= deadline;
    if (late || cancel.Done()) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (late) {
        const auto ms = limit.count();
        return std::unexpected("no answer within " + (ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms"));
      }
      return std::unexpected(std::string("cancelled"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return std::unexpected("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return std::unexpected("signal: " + std::string(strsignal(WTERMSIG(status))));
  return std::unexpected(std::string("ended abnormally"));
}

}  // namespace quillmere::update::platform
