#include "update/sign.hpp"

#include <sodium.h>

#include <optional>
#include <string>
#include <vector>

#include "base/text.hpp"

namespace quillmere::update {
namespace {

// Decodes standard Base64 (padded); nullopt when the text is not exactly that.
std::optional<std::vector<unsigned char>> decodeBase64(std::string_view text) {
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  // No end pointer: with one, decoding stops at a bad character and still reports success.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

}  // namespace

std::string_view PublisherKey() { return QUILLMERE_UPDATE_PUBLIC_KEY; }

bool SelfUpdateOffered() {
  if (sodium_init() < 0) return false;
  auto key = decodeBase64(base::TrimSpace(PublisherKey()));
  return key && key->size() == crypto_sign_PUBLICKEYBYTES;
}

std::string SignedMessage(std::string_view version, const Asset& asset) {
  std::string file = asset.file;
  if (file.empty()) {
    const std::size_t slash = asset.url.rfind('/');
    file = slash == std::string::npos ? asset.url : asset.url.substr(slash + 1);
  }
  const std::string sum = base::ToLower(asset.sha256);
  std::string message = "quillmere-update\n";
  message.append(version).append("\n").append(file).append("\n").append(sum);
  return message;
}

std::expected<void, Error> VerifyWith(std::string_view publicKey, std::string_view version, const Asset& asset) {
  if (sodium_init() < 0) return std::unexpected(Error::Wrap(Sentinel::SignatureCheckFailed, "libsodium could not start"));
  auto key = decodeBase64(base::TrimSpace(publicKey));
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) {
    return std::unexpected(Error::Wrap(Sentinel::SignatureCheckFailed, "bad public key"));
  }
  std::optional<std::vector<unsigned char>> signature;
  if (!asset.signature.empty()) signature = decodeBase64(asset.signature);
  if (!signature) return std::unexpected(Error::Wrap(Sentinel::SignatureCheckFailed, "unsigned"));
  const std::string message = SignedMessage(version, asset);
  if (signature->size() != crypto_sign_BYTES ||
      crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), key->data()) != 0) {
    return std::unexpected(Error::Wrap(Sentinel::SignatureCheckFailed, "not signed by the publisher"));
  }
  return {};
}

}  // namespace quillmere::update
