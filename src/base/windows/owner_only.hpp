#pragma once

// Access for the signed-in user alone, the Windows form of the modes 0600 and 0700: a protected
// access list (nothing inherited from the parent folder) with one entry that allows the user
// everything. Folders pass the entry on to the files and folders created inside them.

#include <windows.h>

#include <expected>
#include <memory>
#include <string>

namespace quillmere::base {

// The user running this process, as a security identifier string ("S-1-5-21-...").
std::expected<std::wstring, DWORD> UserSid();

// A security descriptor for CreateFileW or CreateDirectoryW; its failure is a Win32 error code.
class OwnerOnly {
 public:
  static std::expected<OwnerOnly, DWORD> ForFile();
  static std::expected<OwnerOnly, DWORD> ForFolder();

  SECURITY_ATTRIBUTES* Attributes() { return &attributes_; }
  PSECURITY_DESCRIPTOR Descriptor() const { return descriptor_.get(); }

 private:
  struct Free {
    void operator()(void* p) const { LocalFree(p); }
  };
  explicit OwnerOnly(void* descriptor);
  static std::expected<OwnerOnly, DWORD> make(bool folder);

  std::unique_ptr<void, Free> descriptor_;
  SECURITY_ATTRIBUTES attributes_{};
};

// Gives an open file (opened with WRITE_DAC) the user-only access list, replacing its own.
DWORD RestrictToUser(HANDLE file);

}  // namespace quillmere::base
