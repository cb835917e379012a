// The Windows form of the pairing key file's access: its access list. A file that allows anyone
// but the user any access gets a protected list that allows the user alone. The system account,
// which may open any file anyway (as root may on other systems), does not count.

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <memory>

#include "base/windows/owner_only.hpp"
#include "base/windows/wide.hpp"
#include "browserbridge/keyfile.hpp"

namespace quillmere::browserbridge::keyfile {
namespace {

std::string failure(const char* operation, const std::filesystem::path& path, DWORD err) {
  return base::Win32ErrorText(std::string(operation) + " " + base::Narrow(path.native()), err);
}

// Whether the list allows access to someone other than the user. No list at all allows everyone.
bool othersAllowed(const ACL* dacl, PSID user) {
  if (dacl == nullptr) return true;
  BYTE systemSid[SECURITY_MAX_SID_SIZE];
  DWORD systemSize = sizeof systemSid;
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, systemSid, &systemSize)) return true;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(const_cast<ACL*>(dacl), i, &entry)) return true;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0 || header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return true;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if (allowed->Mask != 0 && !EqualSid(sid, user) && !EqualSid(sid, systemSid)) return true;
  }
  return false;
}

}  // namespace

std::expected<bool, std::string> KeepToOwner(const std::filesystem::path& path) {
  // The list is read and changed through one open file, so it is the same file in both steps.
  HANDLE file = CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::unexpected(failure("open", path, GetLastError()));
  std::unique_ptr<void, decltype(&CloseHandle)> held(file, &CloseHandle);

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (const DWORD err = GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                        nullptr, &descriptor);
      err != ERROR_SUCCESS) {
    return std::unexpected(failure("stat", path, err));
  }
  std::unique_ptr<void, decltype(&LocalFree)> heldDescriptor(descriptor, &LocalFree);

  auto userText = base::UserSid();
  if (!userText) return std::unexpected(failure("stat", path, userText.error()));
  PSID user = nullptr;
  if (!ConvertStringSidToSidW(userText->c_str(), &user)) return std::unexpected(failure("stat", path, GetLastError()));
  const bool open = othersAllowed(dacl, user);
  LocalFree(user);
  if (!open) return false;
  if (const DWORD err = base::RestrictToUser(file); err != ERROR_SUCCESS) {
    return std::unexpected(failure("chmod", path, err));
  }
  return true;
}

}  // namespace quillmere::browserbridge::keyfile
