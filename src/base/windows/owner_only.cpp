#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "base/windows/owner_only.hpp"

namespace quillmere::base {

std::expected<std::wstring, DWORD> UserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::unexpected(GetLastError());
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size == 0 ? sizeof(TOKEN_USER) : size);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size)) {
    const DWORD err = GetLastError();
    CloseHandle(token);
    return std::unexpected(err);
  }
  CloseHandle(token);
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(user->User.Sid, &text)) return std::unexpected(GetLastError());
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

OwnerOnly::OwnerOnly(void* descriptor) : descriptor_(descriptor) {
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = descriptor_.get();
  attributes_.bInheritHandle = FALSE;
}

std::expected<OwnerOnly, DWORD> OwnerOnly::make(bool folder) {
  static const auto sid = UserSid();
  if (!sid) return std::unexpected(sid.error());
  // P: protected, nothing inherited; FA: all file access; OICI: passed on to files and folders.
  const std::wstring sddl = std::wstring(L"D:P(A;") + (folder ? L"OICI" : L"") + L";FA;;;" + *sid + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return std::unexpected(GetLastError());
  }
  return OwnerOnly(descriptor);
}

std::expected<OwnerOnly, DWORD> OwnerOnly::ForFile() { return make(false); }
std::expected<OwnerOnly, DWORD> OwnerOnly::ForFolder() { return make(true); }

DWORD RestrictToUser(HANDLE file) {
  auto owner = OwnerOnly::ForFile();
  if (!owner) return owner.error();
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(owner->Descriptor(), &present, &dacl, &defaulted)) return GetLastError();
  return SetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                         nullptr, nullptr, dacl, nullptr);
}

}  // namespace quillmere::base
