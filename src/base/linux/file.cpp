#include "base/file.hpp"
#include "base/linux/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

namespace quillmere::base {
namespace {

SysError fail(std::string_view op, const std::filesystem::path& path, int err) {
  SysError e;
  e.kind = err == ENOENT ? SysError::Kind::NotFound
           : err == EEXIST ? SysError::Kind::Exists
                           : SysError::Kind::Other;
  e.message = std::string(op) + " " + path.string() + ": " + std::strerror(err);
  return e;
}

SysResult<void> writeAll(int fd, const std::filesystem::path& path, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fail("write", path, errno));
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

SysResult<void> closeFd(Fd& fd, const std::filesystem::path& path) {
  if (::close(fd.release()) != 0) return std::unexpected(fail("close", path, errno));
  return {};
}

}  // namespace

SysResult<std::string> ReadFile(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(fail("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fail("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

SysResult<bool> FileExists(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(fail("stat", path, errno));
}

SysResult<void> CreateFolders(const std::filesystem::path& folder) {
  std::filesystem::path sofar;
  for (const auto& part : folder) {
    sofar /= part;
    if (part.empty() || sofar == sofar.root_path()) continue;
    if (::mkdir(sofar.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(fail("mkdir", sofar, errno));
    }
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::unexpected(fail("mkdir", folder, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fail("mkdir", folder, ENOTDIR));
  return {};
}

SysResult<std::filesystem::path> WriteTempFile(const std::filesystem::path& folder,
                                               std::string_view prefix, std::string_view suffix,
                                               std::string_view content) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto name = std::string(prefix) + std::to_string(rng() % 10000000000ULL) + std::string(suffix);
    auto path = folder / name;
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(fail("open", path, errno));
    }
    auto done = [&]() -> SysResult<void> {
      if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(fail("chmod", path, errno));
      if (auto w = writeAll(fd.get(), path, content); !w) return w;
      if (::fsync(fd.get()) != 0) return std::unexpected(fail("sync", path, errno));
      return closeFd(fd, path);
    }();
    if (!done) {
      ::unlink(path.c_str());
      return std::unexpected(done.error());
    }
    return path;
  }
  return std::unexpected(fail("open", folder / (std::string(prefix) + "*"), EEXIST));
}

SysResult<void> WriteFile(const std::filesystem::path& path, std::string_view content) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(fail("open", path, errno));
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(fail("chmod", path, errno));
  if (auto w = writeAll(fd.get(), path, content); !w) return w;
  return closeFd(fd, path);
}

SysResult<void> RenameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(fail("rename", to, errno));
  return {};
}

SysResult<void> HardLink(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(fail("link", to, errno));
  return {};
}

SysResult<void> RemoveFile(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(fail("remove", path, errno));
  }
  return {};
}

SysResult<std::FILE*> OpenAppend(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(fail("open", path, errno));
  // A file left by an earlier run, or made under another umask, is narrowed to the user as well.
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(fail("chmod", path, errno));
  std::FILE* f = ::fdopen(fd.get(), "a");
  if (f == nullptr) return std::unexpected(fail("open", path, errno));
  (void)fd.release();  // the stream owns it now
  return f;
}

SysResult<void> CreateNewFile(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(fail("open", path, errno));
  return closeFd(fd, path);
}

}  // namespace quillmere::base
