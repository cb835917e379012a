#pragma once

// Who may open a file, as its access list says, for the smoke programs.

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>

#include "base/windows/owner_only.hpp"
#include "smoke.hpp"

namespace quillmere::smoke {

inline bool UnderWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// The access list of a file: how many entries allow access, and whether all of them are the
// user's. Wine keeps no access lists on this machine's files: it makes one up from the file's
// mode bits, always with an entry for the system account (S-1-5-18), which is not counted there.
inline std::pair<DWORD, bool> AccessOf(const std::filesystem::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &descriptor) != ERROR_SUCCESS) {
    return {0, false};
  }
  std::pair<DWORD, bool> result{0, dacl != nullptr};
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    wchar_t* sid = nullptr;
    if (!ConvertSidToStringSidW(const_cast<DWORD*>(&allowed->SidStart), &sid)) continue;
    const std::wstring who = sid;
    LocalFree(sid);
    char mask[16];
    std::snprintf(mask, sizeof mask, "0x%08lX", static_cast<unsigned long>(allowed->Mask));
    smoke::Note("  allowed: " + base::Narrow(who) + " " + mask);
    if (UnderWine() && who == L"S-1-5-18") continue;
    ++result.first;
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || who != base::UserSid().value_or(L"")) result.second = false;
  }
  LocalFree(descriptor);
  return result;
}

}  // namespace quillmere::smoke
