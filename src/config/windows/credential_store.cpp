// The credential store on Windows: generic credentials of the Credential Manager, kept for this
// machine, the target "Quillmere:" + user, the secret's UTF-8 bytes as the credential blob.
// Error texts name the target, never the secret.

#include <windows.h>

#include <wincred.h>

#include <vector>

#include "base/windows/wide.hpp"
#include "config/credentials.hpp"

namespace quillmere::config {
namespace {

// The largest credential blob Windows stores (5 * 512 bytes since Windows 7; older headers say 512).
constexpr std::size_t kMaxSecretBytes = 5 * 512;

std::wstring target(std::string_view user) {
  return base::Wide(std::string(kCredentialService) + ":" + std::string(user));
}

localize::Error failure(std::string_view what, std::string_view user, DWORD code) {
  return localize::Error::Plain("credential store: " + base::Win32ErrorText(std::string(what) + " " +
                                                                            std::string(kCredentialService) + ":" +
                                                                            std::string(user), code));
}

class CredentialManager final : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, localize::Error> Read(std::string_view user) override {
    PCREDENTIALW credential = nullptr;
    if (!CredReadW(target(user).c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
      const DWORD code = GetLastError();
      if (code == ERROR_NOT_FOUND) return std::optional<std::string>();
      return std::unexpected(failure("read", user, code));
    }
    std::string secret;
    if (credential->CredentialBlob != nullptr) {
      secret.assign(reinterpret_cast<const char*>(credential->CredentialBlob), credential->CredentialBlobSize);
      SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    }
    CredFree(credential);
    return std::optional<std::string>(std::move(secret));
  }

  std::expected<void, localize::Error> Write(std::string_view user, std::string_view secret) override {
    // Checked here as well, so that a store that would keep a longer blob (Wine's) behaves alike.
    if (secret.size() > kMaxSecretBytes) return std::unexpected(failure("write", user, ERROR_BAD_LENGTH));
    std::wstring name = target(user);
    std::wstring userName = base::Wide(user);
    std::vector<BYTE> blob(secret.begin(), secret.end());
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = name.data();
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
    credential.CredentialBlob = blob.empty() ? nullptr : blob.data();
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    credential.UserName = userName.data();
    const BOOL written = CredWriteW(&credential, 0);
    const DWORD code = written ? ERROR_SUCCESS : GetLastError();
    SecureZeroMemory(blob.data(), blob.size());
    if (!written) return std::unexpected(failure("write", user, code));
    return {};
  }

  std::expected<void, localize::Error> Delete(std::string_view user) override {
    if (!CredDeleteW(target(user).c_str(), CRED_TYPE_GENERIC, 0)) {
      const DWORD code = GetLastError();
      if (code != ERROR_NOT_FOUND) return std::unexpected(failure("delete", user, code));
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<CredentialStore> PlatformCredentialStore() { return std::make_unique<CredentialManager>(); }

}  // namespace quillmere::config
