#pragma once

// A publisher key pair made for a test, signing release messages as the release pipeline does.

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstddef>
#include <string>

namespace quillmere::testing {

inline std::string Base64(const unsigned char* data, std::size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

struct Publisher {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  Publisher() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
  }
  // The public key as a build carries it: Base64.
  std::string Key() const { return Base64(pk, sizeof pk); }
  // The detached signature of message, Base64.
  std::string Sign(const std::string& message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    return Base64(sig, sizeof sig);
  }
};

}  // namespace quillmere::testing
