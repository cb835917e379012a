#pragma once

// How the browser extension and the program prove to each other that they hold the same pairing
// key without the key ever being sent. The extension opens a session with a fresh random nonce;
// the program answers with a nonce of its own and a keyed MAC over both, which only a holder of
// the key can compute. Both then derive the session's own key from the two nonces, and every
// request carries a counter and a MAC over its method, target, counter and body; every answer
// carries a MAC over the request's counter, its status and its body. A counter is accepted once
// per session, so a recorded request cannot be sent again, and a recorded session cannot be
// reopened because the program draws a new nonce for each one. docs/browser-pairing.md describes
// the exchange for the extension's side.
//
// HMAC-SHA-256 throughout (libsodium here, the browser's Web Crypto in the extension).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere::browserbridge::proof {

using Key = std::array<unsigned char, 32>;

// The header fields of a proven request, and of its answer.
inline constexpr std::string_view kSessionHeader = "X-Quillmere-Session";
inline constexpr std::string_view kCounterHeader = "X-Quillmere-Counter";
inline constexpr std::string_view kMacHeader = "X-Quillmere-Mac";

// The largest counter a request may carry: what the extension's numbers hold exactly.
inline constexpr std::uint64_t kCounterLimit = (std::uint64_t{1} << 53) - 1;

// The pairing key from its 64 hexadecimal characters (either letter case); none for anything else.
std::optional<Key> KeyFromHex(std::string_view hex);

// Base64url without padding, as both sides write nonces, session ids and MACs.
std::string Encode(const unsigned char* data, std::size_t size);
// Decodes Base64url without padding into exactly size bytes; false for anything else.
bool Decode(std::string_view text, unsigned char* out, std::size_t size);

// A nonce's bytes; a session id's.
inline constexpr std::size_t kNonceBytes = 32;
inline constexpr std::size_t kSessionIdBytes = 16;

// n random bytes from the system's cryptographic source, in Base64url.
std::string RandomText(std::size_t n);

// The program's proof that it holds key, for the two nonces (as sent, in Base64url).
std::string ProgramProof(const Key& key, std::string_view clientNonce, std::string_view programNonce);
// The session's key, derived from the pairing key and both nonces.
Key SessionKey(const Key& key, std::string_view clientNonce, std::string_view programNonce);
// The MAC of a request: method, target (path and query exactly as on the request line), counter
// and body.
std::string RequestMac(const Key& session, std::string_view method, std::string_view target,
                       std::uint64_t counter, std::string_view body);
// The MAC of an answer to the request with that counter.
std::string AnswerMac(const Key& session, std::uint64_t counter, int status, std::string_view body);
// Compares two MACs in Base64url in constant time (for equal lengths).
bool SameMac(std::string_view a, std::string_view b);

// A counter as sent: decimal digits, 1 to kCounterLimit, no sign or leading zero.
std::optional<std::uint64_t> ParseCounter(std::string_view text);

// The counters a session has accepted: each at most once, and none more than kWindow below the
// highest seen, so that requests sent at the same time over several connections may arrive out
// of order.
class ReplayWindow {
 public:
  static constexpr std::uint64_t kWindow = 64;
  // Whether counter is new; it is then remembered.
  bool Accept(std::uint64_t counter);

 private:
  std::uint64_t highest_ = 0;
  std::uint64_t seen_ = 0;  // bit i: highest_ - i was accepted
};

// The extension's side of a session, in C++: the program's own diagnostic command speaks it, and
// so do the tests.
class ClientSession {
 public:
  explicit ClientSession(const Key& key);
  // The body of "POST /hello": a fresh nonce.
  std::string HelloBody();
  // Checks the program's answer to "/hello"; true when it proved that it holds the key, and the
  // session is then open.
  bool Accept(std::string_view helloAnswer);
  bool Open() const { return open_; }
  const std::string& Id() const { return id_; }
  // The header fields that prove the next request, and the counter it uses.
  std::vector<std::pair<std::string, std::string>> Sign(std::string_view method, std::string_view target,
                                                        std::string_view body, std::uint64_t* counter = nullptr);
  // Whether an answer carries the program's MAC for the request with that counter.
  bool Verify(std::uint64_t counter, int status, std::string_view body, std::string_view mac) const;

 private:
  Key key_;
  Key session_{};
  std::string nonce_;
  std::string id_;
  std::uint64_t counter_ = 0;
  bool open_ = false;
};

}  // namespace quillmere::browserbridge::proof
