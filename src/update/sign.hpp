#pragma once

// The publisher's Ed25519 signature over a release asset, the only trust anchor of self-update.

#include <expected>
#include <string_view>

#include "update/update.hpp"

namespace quillmere::update {

// The publisher's public key built into this program: standard Base64 of 32 bytes, or empty in
// a build that carries none.
std::string_view PublisherKey();

// Whether this build offers self-update at all: only one that carries a well-formed publisher
// key can check what it would install.
bool SelfUpdateOffered();

// The bytes the publisher signs: "quillmere-update\n" + version as written + "\n" + file name
// ("file", else the part of "url" after its last "/") + "\n" + lower-case "sha256".
std::string SignedMessage(std::string_view version, const Asset& asset);

// Checks the asset's "signature" against the public key. Every failure wraps the sentinel
// "signature check failed": a bad key, no signature, or a signature that does not match.
std::expected<void, Error> VerifyWith(std::string_view publicKey, std::string_view version, const Asset& asset);

}  // namespace quillmere::update
