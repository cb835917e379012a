// The update package's needs on Windows.

#include <windows.h>

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <thread>
#include <utility>

#include "base/windows/command_line.hpp"
#include "base/windows/owner_only.hpp"
#include "base/windows/wide.hpp"
#include "update/platform.hpp"

namespace quillmere::update::platform {
namespace {

namespace fs = std::filesystem;

std::string utf8(const fs::path& path) { return base::Narrow(path.native()); }

// "open C:\x: Access is denied. (error 5)"-like texts, the system's own words.
std::string sysText(std::string_view op, const fs::path& path, DWORD err) {
  return base::Win32ErrorText(std::string(op) + " " + utf8(path), err);
}

std::optional<fs::path> knownFolder(REFKNOWNFOLDERID id) {
  wchar_t* folder = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &folder);
  std::optional<fs::path> path;
  if (SUCCEEDED(hr) && folder != nullptr && *folder != L'\0') path = fs::path(folder);
  CoTaskMemFree(folder);
  return path;
}

// A failed open: the text, and the system's error code (0 when the file is a link).
struct OpenError {
  std::string text;
  DWORD code = 0;
};

// Opens path itself, never what a link (symbolic link, junction) in its place points to.
std::expected<HANDLE, OpenError> openNoLink(const fs::path& path, DWORD access, DWORD share, DWORD disposition,
                                              SECURITY_ATTRIBUTES* security) {
  HANDLE file = CreateFileW(path.c_str(), access, share, security, disposition,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    return std::unexpected(OpenError{sysText("open", path, err), err});
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag)) {
    const DWORD err = GetLastError();
    CloseHandle(file);
    return std::unexpected(OpenError{sysText("stat", path, err), err});
  }
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT)) {
    CloseHandle(file);
    return std::unexpected(OpenError{"open " + utf8(path) + ": the file is a symbolic link", 0});
  }
  return file;
}

class Win32File final : public File {
 public:
  Win32File(HANDLE file, fs::path path) : file_(file), path_(std::move(path)) {}
  ~Win32File() override {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }
  Win32File(const Win32File&) = delete;
  Win32File& operator=(const Win32File&) = delete;

  std::expected<std::int64_t, std::string> Size() override {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file_, &size)) return std::unexpected(sysText("stat", path_, GetLastError()));
    return static_cast<std::int64_t>(size.QuadPart);
  }
  std::expected<void, std::string> Truncate() override {
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(file_, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(file_)) {
      return std::unexpected(sysText("truncate", path_, GetLastError()));
    }
    return {};
  }
  // Every write goes to the end, also after a truncation.
  std::expected<void, std::string> Write(std::span<const char> data) override {
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(file_, zero, nullptr, FILE_END)) return std::unexpected(sysText("write", path_, GetLastError()));
    while (!data.empty()) {
      const DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
      DWORD written = 0;
      if (!::WriteFile(file_, data.data(), chunk, &written, nullptr)) {
        return std::unexpected(sysText("write", path_, GetLastError()));
      }
      data = data.subspan(written);
    }
    return {};
  }
  std::expected<void, std::string> Close() override {
    if (file_ == INVALID_HANDLE_VALUE) return {};
    if (!CloseHandle(std::exchange(file_, INVALID_HANDLE_VALUE))) {
      return std::unexpected(sysText("close", path_, GetLastError()));
    }
    return {};
  }

 private:
  HANDLE file_;
  fs::path path_;
};

// Others may rename or delete a file we hold (the finished download is renamed while open).
constexpr DWORD kShareReadDelete = FILE_SHARE_READ | FILE_SHARE_DELETE;

std::expected<std::unique_ptr<File>, OpenError> openWrite(const fs::path& path, OpenMode mode) {
  auto owner = base::OwnerOnly::ForFile();
  if (!owner) return std::unexpected(OpenError{sysText("open", path, owner.error()), owner.error()});
  // OPEN_ALWAYS, not CREATE_ALWAYS: a link in the file's place is refused before anything is
  // truncated, and the program file is truncated afterwards.
  auto file = openNoLink(path, GENERIC_READ | GENERIC_WRITE, kShareReadDelete, OPEN_ALWAYS, owner->Attributes());
  if (!file) return std::unexpected(file.error());
  auto opened = std::make_unique<Win32File>(*file, path);
  if (mode == OpenMode::Program) {
    if (auto emptied = opened->Truncate(); !emptied) return std::unexpected(OpenError{emptied.error(), 0});
  }
  return opened;
}

bool isSid(PSID sid, const wchar_t* text) {
  PSID known = nullptr;
  if (!ConvertStringSidToSidW(text, &known)) return false;
  const bool same = EqualSid(sid, known) != FALSE;
  LocalFree(known);
  return same;
}

std::string accountName(PSID sid) {
  wchar_t name[256];
  wchar_t domain[256];
  DWORD nameLength = 256;
  DWORD domainLength = 256;
  SID_NAME_USE use{};
  if (LookupAccountSidW(nullptr, sid, name, &nameLength, domain, &domainLength, &use)) {
    return domainLength > 0 ? base::Narrow(domain) + "\\" + base::Narrow(name) : base::Narrow(name);
  }
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "?";
  std::string out = base::Narrow(text);
  LocalFree(text);
  return out;
}

}  // namespace

std::optional<fs::path> CacheFolder() { return knownFolder(FOLDERID_LocalAppData); }

std::optional<fs::path> HomeFolder() { return knownFolder(FOLDERID_Profile); }

fs::path TempFolder() {
  wchar_t buffer[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 2, buffer);
  if (n > 0 && n <= MAX_PATH + 1) return fs::path(std::wstring(buffer, n));
  // The system's own temporary folder when the user's cannot be told.
  const UINT w = GetWindowsDirectoryW(buffer, MAX_PATH + 2);
  return fs::path(std::wstring(buffer, w > 0 && w <= MAX_PATH + 1 ? w : 0)) / L"Temp";
}

std::expected<std::unique_ptr<File>, std::string> Open(const fs::path& path, OpenMode mode) {
  auto file = openWrite(path, mode);
  if (!file) return std::unexpected(file.error().text);
  return std::move(*file);
}

// Two programs never write one partial file: the file is opened without sharing its writing,
// so a second writer's open fails with a sharing violation for as long as the first holds it.
std::expected<std::unique_ptr<File>, OpenFailure> OpenLocked(const fs::path& path) {
  auto file = openWrite(path, OpenMode::Keep);
  if (file) return std::move(*file);
  const DWORD err = file.error().code;
  if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION) {
    return std::unexpected(OpenFailure{"lock " + utf8(path) + ": held by another download", true});
  }
  return std::unexpected(OpenFailure{file.error().text, false});
}

std::expected<std::FILE*, std::string> OpenForReading(const fs::path& path) {
  // Reading goes along with a download that still holds the file for writing.
  auto file = openNoLink(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                         nullptr);
  if (!file) return std::unexpected(file.error().text);
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(*file), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(*file);
    return std::unexpected("open " + utf8(path) + ": no file descriptor free");
  }
  std::FILE* stream = _fdopen(fd, "rb");
  if (stream == nullptr) {
    _close(fd);
    return std::unexpected("open " + utf8(path) + ": no stream free");
  }
  return stream;
}

// The folder's owner must be the user; its access list may give others (but the system and the
// administrators, who may take any file anyway) no right to change it, nor with othersMayRead
// false to read it. Denying entries only take rights away and are passed over.
std::expected<void, std::string> CheckPrivate(const fs::path& folder, bool othersMayRead) {
  HANDLE handle = CreateFileW(folder.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(sysText("stat", folder, GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) {
    const DWORD err = GetLastError();
    CloseHandle(handle);
    return std::unexpected(sysText("stat", folder, err));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    CloseHandle(handle);
    return std::unexpected(utf8(folder) + " is not a folder");
  }
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD err = GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                    &owner, nullptr, &dacl, nullptr, &descriptor);
  CloseHandle(handle);
  if (err != ERROR_SUCCESS) return std::unexpected(sysText("stat", folder, err));
  std::unique_ptr<void, decltype(&LocalFree)> held(descriptor, &LocalFree);

  static const auto user = base::UserSid();
  if (!user) return std::unexpected(sysText("stat", folder, user.error()));
  if (!isSid(owner, user->c_str())) return std::unexpected(utf8(folder) + " belongs to another user");
  if (dacl == nullptr) return std::unexpected(utf8(folder) + " is open to other users (no access list)");

  constexpr ACCESS_MASK kChange = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                  FILE_DELETE_CHILD | FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER;
  constexpr ACCESS_MASK kRead = GENERIC_READ | GENERIC_EXECUTE | FILE_READ_DATA | FILE_EXECUTE;
  const ACCESS_MASK refused = othersMayRead ? kChange : kChange | kRead;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if (isSid(sid, user->c_str()) || isSid(sid, L"S-1-5-18") || isSid(sid, L"S-1-5-32-544") ||
        isSid(sid, L"S-1-3-4")) {
      continue;
    }
    if ((allowed->Mask & refused) != 0) {
      return std::unexpected(utf8(folder) + " is open to other users (" + accountName(sid) + " may " +
                             ((allowed->Mask & kChange) != 0 ? "change" : "read") + " it)");
    }
  }
  return {};
}

std::optional<RenameFailure> Rename(const fs::path& from, const fs::path& to) {
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return std::nullopt;
  const DWORD err = GetLastError();
  return RenameFailure{sysText("rename " + utf8(from), to, err),
                       err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION, false};
}

std::optional<RenameFailure> RenameNoReplace(const fs::path& from, const fs::path& to) {
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return std::nullopt;
  const DWORD err = GetLastError();
  return RenameFailure{sysText("rename " + utf8(from), to, err),
                       err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION,
                       err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS};
}

void MarkHidden(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_HIDDEN) != 0) return;
  SetFileAttributesW(path.c_str(), attributes | FILE_ATTRIBUTE_HIDDEN);
}

std::expected<void, std::string> Run(const base::CancelToken& cancel, const fs::path& program,
                                     const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  std::wstring line = base::CommandLine(program.native(), args);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // No handle of ours is passed on; a console program gets a console of its own that nobody sees.
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &startup, &process)) {
    return std::unexpected(base::Win32ErrorText("start " + utf8(program.filename()), GetLastError()));
  }
  CloseHandle(process.hThread);
  std::unique_ptr<void, decltype(&CloseHandle)> held(process.hProcess, &CloseHandle);

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const DWORD waited = WaitForSingleObject(process.hProcess, 5);
    if (waited == WAIT_OBJECT_0) break;
    if (waited == WAIT_FAILED) return std::unexpected(base::Win32ErrorText("wait", GetLastError()));
    const bool late = Clock::now() >= deadline;
    if (late || cancel.Done()) {
      TerminateProcess(process.hProcess, 1);
      WaitForSingleObject(process.hProcess, INFINITE);
      if (late) {
        const auto ms = limit.count();
        return std::unexpected("no answer within " +
                               (ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms"));
      }
      return std::unexpected(std::string("cancelled"));
    }
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process.hProcess, &code)) return std::unexpected(base::Win32ErrorText("wait", GetLastError()));
  if (code == 0) return {};
  // Exception codes (0xC0000005, ...) are what a crash leaves as the exit code.
  if ((code & 0xF0000000u) == 0xC0000000u) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(code));
    return std::unexpected(std::string("ended abnormally: exception ") + text);
  }
  return std::unexpected("exit status " + std::to_string(code));
}

}  // namespace quillmere::update::platform
