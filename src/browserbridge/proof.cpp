#include "browserbridge/proof.hpp"

#include <sodium.h>

#include <charconv>
#include <nlohmann/json.hpp>

namespace quillmere::browserbridge::proof {
namespace {

// Every MAC starts with the name of what it proves, so that no MAC of one kind is ever taken
// for one of another.
constexpr std::string_view kProgramLabel = "quillmere-bridge-1 program";
constexpr std::string_view kSessionLabel = "quillmere-bridge-1 session";
constexpr std::string_view kRequestLabel = "quillmere-bridge-1 request";
constexpr std::string_view kAnswerLabel = "quillmere-bridge-1 answer";

bool ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// HMAC-SHA-256 of the parts joined by line feeds.
Key mac(const Key& key, std::initializer_list<std::string_view> parts) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  bool first = true;
  for (const std::string_view part : parts) {
    if (!first) crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>("\n"), 1);
    first = false;
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(part.data()), part.size());
  }
  Key out{};
  crypto_auth_hmacsha256_final(&state, out.data());
  sodium_memzero(&state, sizeof state);
  return out;
}

std::string encoded(const Key& k) { return Encode(k.data(), k.size()); }

}  // namespace

std::optional<Key> KeyFromHex(std::string_view hex) {
  if (hex.size() != 2 * sizeof(Key)) return std::nullopt;
  Key key{};
  std::size_t written = 0;
  const char* end = nullptr;
  if (sodium_hex2bin(key.data(), key.size(), hex.data(), hex.size(), nullptr, &written, &end) != 0 ||
      written != key.size() || end != hex.data() + hex.size()) {
    return std::nullopt;
  }
  return key;
}

std::string Encode(const unsigned char* data, std::size_t size) {
  constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string out(sodium_base64_encoded_len(size, variant), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, variant);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

bool Decode(std::string_view text, unsigned char* out, std::size_t size) {
  // Only the canonical form: the encoding of size bytes has exactly this length.
  if (text.size() != sodium_base64_encoded_len(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING) - 1) return false;
  std::size_t written = 0;
  const char* end = nullptr;
  return sodium_base642bin(out, size, text.data(), text.size(), nullptr, &written, &end,
                           sodium_base64_VARIANT_URLSAFE_NO_PADDING) == 0 &&
         written == size && end == text.data() + text.size();
}

std::string RandomText(std::size_t n) {
  ready();
  std::vector<unsigned char> bytes(n);
  randombytes_buf(bytes.data(), bytes.size());
  return Encode(bytes.data(), bytes.size());
}

std::string ProgramProof(const Key& key, std::string_view clientNonce, std::string_view programNonce) {
  return encoded(mac(key, {kProgramLabel, clientNonce, programNonce}));
}

Key SessionKey(const Key& key, std::string_view clientNonce, std::string_view programNonce) {
  return mac(key, {kSessionLabel, clientNonce, programNonce});
}

std::string RequestMac(const Key& session, std::string_view method, std::string_view target,
                       std::uint64_t counter, std::string_view body) {
  const std::string n = std::to_string(counter);
  return encoded(mac(session, {kRequestLabel, method, target, n, body}));
}

std::string AnswerMac(const Key& session, std::uint64_t counter, int status, std::string_view body) {
  const std::string n = std::to_string(counter);
  const std::string s = std::to_string(status);
  return encoded(mac(session, {kAnswerLabel, n, s, body}));
}

bool SameMac(std::string_view a, std::string_view b) {
  return a.size() == b.size() && !a.empty() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::uint64_t> ParseCounter(std::string_view text) {
  if (text.empty() || text.size() > 16 || text.front() == '0') return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0 || n > kCounterLimit) return std::nullopt;
  return n;
}

bool ReplayWindow::Accept(std::uint64_t counter) {
  if (counter == 0) return false;
  if (counter > highest_) {
    const std::uint64_t shift = counter - highest_;
    seen_ = shift >= kWindow ? 0 : seen_ << shift;
    seen_ |= 1;
    highest_ = counter;
    return true;
  }
  const std::uint64_t back = highest_ - counter;
  if (back >= kWindow) return false;
  const std::uint64_t bit = std::uint64_t{1} << back;
  if ((seen_ & bit) != 0) return false;
  seen_ |= bit;
  return true;
}

ClientSession::ClientSession(const Key& key) : key_(key) {}

std::string ClientSession::HelloBody() {
  nonce_ = RandomText(kNonceBytes);
  open_ = false;
  counter_ = 0;
  return nlohmann::json{{"nonce", nonce_}}.dump();
}

bool ClientSession::Accept(std::string_view helloAnswer) {
  open_ = false;
  const auto answer = nlohmann::json::parse(helloAnswer, nullptr, false);
  if (nonce_.empty() || !answer.is_object()) return false;
  const auto text = [&](const char* name) {
    const auto it = answer.find(name);
    return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string id = text("session");
  const std::string programNonce = text("nonce");
  if (id.empty() || programNonce.empty() || !SameMac(text("proof"), ProgramProof(key_, nonce_, programNonce))) {
    return false;
  }
  id_ = id;
  session_ = SessionKey(key_, nonce_, programNonce);
  open_ = true;
  return true;
}

std::vector<std::pair<std::string, std::string>> ClientSession::Sign(std::string_view method, std::string_view target,
                                                                     std::string_view body, std::uint64_t* counter) {
  const std::uint64_t n = ++counter_;
  if (counter != nullptr) *counter = n;
  return {{std::string(kSessionHeader), id_},
          {std::string(kCounterHeader), std::to_string(n)},
          {std::string(kMacHeader), RequestMac(session_, method, target, n, body)}};
}

bool ClientSession::Verify(std::uint64_t counter, int status, std::string_view body, std::string_view mac) const {
  return open_ && SameMac(mac, AnswerMac(session_, counter, status, body));
}

}  // namespace quillmere::browserbridge::proof
