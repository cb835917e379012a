// File operations on Windows. Files are created for the user alone and folders pass that on to
// what they hold, the counterpart of the modes 0600 and 0700.

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <random>
#include <utility>

#include "base/file.hpp"
#include "base/windows/owner_only.hpp"
#include "base/windows/wide.hpp"

namespace quillmere::base {
namespace {

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (valid()) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE h_;
};

SysError fail(std::string_view op, const std::filesystem::path& path, DWORD err) {
  SysError e;
  e.kind = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND         ? SysError::Kind::NotFound
           : err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS ? SysError::Kind::Exists
                                                                             : SysError::Kind::Other;
  e.message = Win32ErrorText(std::string(op) + " " + Narrow(path.native()), err);
  return e;
}

SysResult<void> writeAll(HANDLE file, const std::filesystem::path& path, std::string_view content) {
  while (!content.empty()) {
    const DWORD chunk = content.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(content.size());
    DWORD written = 0;
    if (!::WriteFile(file, content.data(), chunk, &written, nullptr)) {
      return std::unexpected(fail("write", path, GetLastError()));
    }
    content.remove_prefix(written);
  }
  return {};
}

SysResult<void> closeHandle(Handle& file, const std::filesystem::path& path) {
  if (!CloseHandle(file.release())) return std::unexpected(fail("close", path, GetLastError()));
  return {};
}

}  // namespace

SysResult<std::string> ReadFile(const std::filesystem::path& path) {
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file.valid()) return std::unexpected(fail("open", path, GetLastError()));
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) {
      return std::unexpected(fail("read", path, GetLastError()));
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

SysResult<bool> FileExists(const std::filesystem::path& path) {
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD err = GetLastError();
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
  return std::unexpected(fail("stat", path, err));
}

SysResult<void> CreateFolders(const std::filesystem::path& folder) {
  auto owner = OwnerOnly::ForFolder();
  if (!owner) return std::unexpected(fail("mkdir", folder, owner.error()));
  const auto isFolder = [](const std::filesystem::path& p) {
    const DWORD attributes = GetFileAttributesW(p.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  };
  std::filesystem::path sofar = folder.root_path();
  for (const auto& part : folder.relative_path()) {
    if (part.empty()) continue;
    sofar /= part;
    if (!CreateDirectoryW(sofar.c_str(), owner->Attributes())) {
      const DWORD err = GetLastError();
      // The share of a network path cannot be created but exists; an existing folder is kept.
      if (err != ERROR_ALREADY_EXISTS && !isFolder(sofar)) return std::unexpected(fail("mkdir", sofar, err));
    }
  }
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(fail("mkdir", folder, GetLastError()));
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return std::unexpected(fail("mkdir", folder, ERROR_DIRECTORY));
  return {};
}

SysResult<std::filesystem::path> WriteTempFile(const std::filesystem::path& folder, std::string_view prefix,
                                               std::string_view suffix, std::string_view content) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  auto owner = OwnerOnly::ForFile();
  if (!owner) return std::unexpected(fail("open", folder, owner.error()));
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto name = std::string(prefix) + std::to_string(rng() % 10000000000ULL) + std::string(suffix);
    auto path = folder / std::filesystem::path(Wide(name));
    Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, owner->Attributes(), CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
      const DWORD err = GetLastError();
      if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) continue;
      return std::unexpected(fail("open", path, err));
    }
    auto done = [&]() -> SysResult<void> {
      if (auto w = writeAll(file.get(), path, content); !w) return w;
      if (!FlushFileBuffers(file.get())) return std::unexpected(fail("sync", path, GetLastError()));
      return closeHandle(file, path);
    }();
    if (!done) {
      if (file.valid()) CloseHandle(file.release());
      DeleteFileW(path.c_str());
      return std::unexpected(done.error());
    }
    return path;
  }
  return std::unexpected(fail("open", folder / std::filesystem::path(Wide(std::string(prefix) + "*")), ERROR_FILE_EXISTS));
}

SysResult<void> WriteFile(const std::filesystem::path& path, std::string_view content) {
  auto owner = OwnerOnly::ForFile();
  if (!owner) return std::unexpected(fail("open", path, owner.error()));
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE | WRITE_DAC, FILE_SHARE_READ, owner->Attributes(),
                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return std::unexpected(fail("open", path, GetLastError()));
  // A file that existed keeps its own access list through CREATE_ALWAYS: it is narrowed here.
  if (const DWORD err = RestrictToUser(file.get()); err != ERROR_SUCCESS) {
    return std::unexpected(fail("chmod", path, err));
  }
  if (auto w = writeAll(file.get(), path, content); !w) return w;
  return closeHandle(file, path);
}

SysResult<void> RenameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return std::unexpected(fail("rename", to, GetLastError()));
  }
  return {};
}

SysResult<void> HardLink(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!CreateHardLinkW(to.c_str(), from.c_str(), nullptr)) return std::unexpected(fail("link", to, GetLastError()));
  return {};
}

SysResult<void> RemoveFile(const std::filesystem::path& path) {
  if (!DeleteFileW(path.c_str())) {
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return std::unexpected(fail("remove", path, err));
  }
  return {};
}

SysResult<std::FILE*> OpenAppend(const std::filesystem::path& path) {
  auto owner = OwnerOnly::ForFile();
  if (!owner) return std::unexpected(fail("open", path, owner.error()));
  // Others may read the file while it is written (the diagnostics export does) and rename it.
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          owner->Attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return std::unexpected(fail("open", path, GetLastError()));
  // A file left by an earlier run keeps its own access list through OPEN_ALWAYS: narrowed here.
  if (const DWORD err = RestrictToUser(file.get()); err != ERROR_SUCCESS) {
    return std::unexpected(fail("chmod", path, err));
  }
  const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(file.get()), _O_WRONLY | _O_APPEND | _O_BINARY);
  if (fd < 0) return std::unexpected(fail("open", path, ERROR_TOO_MANY_OPEN_FILES));
  (void)file.release();  // the descriptor owns the handle now
  std::FILE* stream = _fdopen(fd, "ab");
  if (stream == nullptr) {
    _close(fd);
    return std::unexpected(fail("open", path, ERROR_TOO_MANY_OPEN_FILES));
  }
  return stream;
}

SysResult<void> CreateNewFile(const std::filesystem::path& path) {
  auto owner = OwnerOnly::ForFile();
  if (!owner) return std::unexpected(fail("open", path, owner.error()));
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, owner->Attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                          nullptr));
  if (!file.valid()) return std::unexpected(fail("open", path, GetLastError()));
  return closeHandle(file, path);
}

}  // namespace quillmere::base
