// The settings folder and the credential store under Wine: the roaming application-data folder
// of the prefix, and a generic credential written, read back, replaced and deleted.

#include "smoke.hpp"

#include <wincred.h>

#include <algorithm>
#include <cwctype>

#include "config/config.hpp"
#include "config/credentials.hpp"

namespace {

using namespace quillmere;

std::wstring lower(std::wstring s) {
  std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
  return s;
}

void roamingFolder() {
  auto folder = config::UserConfigFolder();
  if (!smoke::Check(folder.has_value(), "the roaming application-data folder is found")) return;
  smoke::Note(base::Narrow(folder->native()));
  wchar_t profile[MAX_PATH] = {};
  GetEnvironmentVariableW(L"USERPROFILE", profile, MAX_PATH);
  const std::wstring expected = lower(std::wstring(profile) + L"\\AppData\\Roaming");
  smoke::Check(folder->is_absolute() && lower(folder->native()) == expected,
               "it is the profile's AppData\\Roaming (" + base::Narrow(expected) + ")");
}

void credentials() {
  auto store = config::PlatformCredentialStore();
  const std::string user = "smoke-test";
  (void)store->Delete(user);

  auto missing = store->Read(user);
  smoke::Check(missing.has_value() && !missing->has_value(), "a missing credential reads as absent, no error");
  SetLastError(0);
  PCREDENTIALW raw = nullptr;
  const BOOL found = CredReadW(L"Quillmere:smoke-test", CRED_TYPE_GENERIC, 0, &raw);
  smoke::Check(!found && GetLastError() == ERROR_NOT_FOUND, "the store itself says error 1168 for it");

  const std::string secret = "sk-\xE5\xAF\x86\xE9\x92\xA5 with spaces";
  smoke::Check(store->Write(user, secret).has_value(), "a credential is written");
  auto read = store->Read(user);
  smoke::Check(read.has_value() && read->has_value() && **read == secret, "it reads back byte for byte (UTF-8)");

  raw = nullptr;
  if (smoke::Check(CredReadW(L"Quillmere:smoke-test", CRED_TYPE_GENERIC, 0, &raw) != FALSE,
                   "it is the generic credential with the target Quillmere:smoke-test")) {
    smoke::Check(raw->Persist == CRED_PERSIST_LOCAL_MACHINE, "kept for the local machine");
    smoke::Check(raw->CredentialBlobSize == secret.size(), "its blob is the secret's UTF-8 bytes");
    CredFree(raw);
  }

  smoke::Check(store->Write(user, "second").has_value(), "the credential is overwritten");
  read = store->Read(user);
  smoke::Check(read.has_value() && read->has_value() && **read == "second", "the new secret is read back");

  // The store keeps at most 2560 bytes; a longer secret fails, and the error must not carry it.
  const std::string largest(2560, 's');
  smoke::Check(store->Write(user, largest).has_value(), "a secret of the largest size (2560 bytes) is written");
  read = store->Read(user);
  smoke::Check(read.has_value() && read->has_value() && **read == largest, "and read back whole");
  const std::string huge = "TOPSECRET" + std::string(2552, 'x');
  auto refused = store->Write(user, huge);
  smoke::Check(!refused.has_value(), "an oversized secret is refused");
  if (!refused) {
    smoke::Note(refused.error().Text());
    smoke::Check(refused.error().Text().find("TOPSECRET") == std::string::npos &&
                     refused.error().Text().find("Quillmere:smoke-test") != std::string::npos,
                 "the error names the target and not the secret");
  }

  smoke::Check(store->Delete(user).has_value(), "the credential is deleted");
  missing = store->Read(user);
  smoke::Check(missing.has_value() && !missing->has_value(), "it is gone afterwards");
  smoke::Check(store->Delete(user).has_value(), "deleting an absent credential is no error");
}

}  // namespace

int main() {
  roamingFolder();
  credentials();
  return smoke::Finish();
}
