#include "browserbridge/server.hpp"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/text.hpp"
#include "browserbridge/proof.hpp"
#include "browserbridge/wire.hpp"

namespace quillmere::browserbridge {
namespace {

using Clock = std::chrono::steady_clock;

// Limits of the Request fields checked on "/translate".
constexpr std::size_t kClientLimit = 128;
constexpr std::size_t kIdLimit = 256;
constexpr std::size_t kTextLimit = 2000;  // code points
constexpr std::size_t kFullTextLimit = 100000;
constexpr double kCoordinateLimit = 100000;
// How many extension instances have their revision remembered.
constexpr std::size_t kClientsLimit = 1024;
// How many proven sessions are kept open; the least recently used one makes room for a new one.
constexpr std::size_t kSessionsLimit = 64;

// The first value of a header, names compared without regard to letter case.
const std::string* header(const HttpRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (base::EqualFoldASCII(key, name)) return &value;
  }
  return nullptr;
}

// The first value of a query key; empty when it is missing.
std::string query(const HttpRequest& request, const std::string& key) {
  auto it = request.query.lower_bound(key);
  return it != request.query.end() && it->first == key ? it->second : std::string();
}

void setHeader(HttpAnswer& answer, const std::string& name, std::string value) {
  answer.headers.erase(name);
  answer.headers.emplace(name, std::move(value));
}

HttpAnswer refuse(HttpAnswer answer, int status, std::string_view message) {
  answer.status = status;
  setHeader(answer, "Content-Type", "text/plain; charset=utf-8");
  setHeader(answer, "X-Content-Type-Options", "nosniff");
  answer.body.assign(message);
  answer.body += '\n';
  return answer;
}

HttpAnswer ok(HttpAnswer answer, std::string body) {
  answer.status = 200;
  answer.body = std::move(body);
  return answer;
}

// Whether the request names the bridge as its host. A web page whose own host name was pointed
// at the loopback address (DNS rebinding) still sends that name, and is refused. Every Host
// header counts, and there must be one.
bool loopbackHost(const HttpRequest& request) {
  bool named = false;
  for (const auto& [key, value] : request.headers) {
    if (!base::EqualFoldASCII(key, "Host")) continue;
    if (!wire::LoopbackHost(value, request.port)) return false;
    named = true;
  }
  return named;
}

// The nonce of a "/hello" body, when it is one: {"nonce": <32 bytes in Base64url>}.
std::optional<std::string> helloNonce(const std::string& body) {
  if (body.size() > wire::kHelloBodyLimit) return std::nullopt;
  const auto value = nlohmann::json::parse(body, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find("nonce");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  std::array<unsigned char, proof::kNonceBytes> bytes{};
  const std::string& nonce = it->get_ref<const std::string&>();
  if (!proof::Decode(nonce, bytes.data(), bytes.size())) return std::nullopt;
  return nonce;
}

// The body limit of a route that has one.
std::optional<std::size_t> bodyLimit(const HttpRequest& request) {
  if (request.method != "POST") return std::nullopt;
  if (request.path == "/translate") return wire::kTranslateBodyLimit;
  if (request.path == "/clear") return wire::kClearBodyLimit;
  return std::nullopt;
}

bool validTranslateRequest(const Request& r) {
  auto within = [](double v) { return v >= -kCoordinateLimit && v <= kCoordinateLimit; };
  return wire::ValidSite(r.origin) && !r.client.empty() && r.client.size() <= kClientLimit && !r.id.empty() &&
         r.id.size() <= kIdLimit && !r.composing && !base::TrimSpace(r.text).empty() &&
         base::CodePoints(r.text) <= kTextLimit && r.full_text.size() <= kFullTextLimit &&
         within(r.anchor.x) && within(r.anchor.y) && within(r.anchor.width) && within(r.anchor.height) &&
         r.anchor.width >= 0 && r.anchor.height >= 0;
}

}  // namespace

struct Server::State {
  struct clientRevision {
    std::uint64_t revision = 0;
    std::uint64_t used = 0;
  };

  // A session opened by "/hello": its key, the counters it used, and when it was last used.
  struct session {
    proof::Key key{};
    proof::ReplayWindow window;
    std::uint64_t used = 0;
  };

  std::mutex mu;
  std::unordered_map<std::string, clientRevision> versions;
  std::unordered_map<std::string, session> sessions;
  std::uint64_t sessionUses = 0;
  std::uint64_t uses = 0;
  std::uint64_t serial = 0;
  std::optional<base::CancelToken> cancel;
  Request current;
  std::string translation;
  bool replace = false;
  bool bilingual = false;
  std::optional<Clock::time_point> seen;

  // Accepts a client's revision unless it is lower than the last one accepted from it. With mu.
  bool advance(const std::string& client, std::uint64_t revision) {
    auto it = versions.find(client);
    if (it != versions.end() && revision < it->second.revision) return false;
    ++uses;
    if (it != versions.end()) {
      it->second = {revision, uses};
      return true;
    }
    versions.emplace(client, clientRevision{revision, uses});
    if (versions.size() > kClientsLimit) {
      // The client just added holds the largest stamp, so it is never the one removed.
      auto oldest = std::min_element(versions.begin(), versions.end(), [](const auto& a, const auto& b) {
        return a.second.used < b.second.used;
      });
      versions.erase(oldest);
    }
    return true;
  }

  // Opens a session for a client nonce. With mu.
  std::string open(const proof::Key& pairing, const std::string& clientNonce, std::string& id) {
    const std::string programNonce = proof::RandomText(proof::kNonceBytes);
    id = proof::RandomText(proof::kSessionIdBytes);
    if (sessions.size() >= kSessionsLimit) {
      auto oldest = std::min_element(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
        return a.second.used < b.second.used;
      });
      sessions.erase(oldest);
    }
    sessions[id] = session{proof::SessionKey(pairing, clientNonce, programNonce), {}, ++sessionUses};
    return programNonce;
  }

  // The key of the session that proves request, once its counter is taken; none when the
  // request is not proven by a session. With mu.
  std::optional<std::pair<proof::Key, std::uint64_t>> prove(const HttpRequest& request) {
    const std::string* id = header(request, proof::kSessionHeader);
    const std::string* counterText = header(request, proof::kCounterHeader);
    const std::string* mac = header(request, proof::kMacHeader);
    if (id == nullptr || counterText == nullptr || mac == nullptr) return std::nullopt;
    const auto counter = proof::ParseCounter(*counterText);
    auto it = sessions.find(*id);
    if (!counter || it == sessions.end()) return std::nullopt;
    const std::string expected =
        proof::RequestMac(it->second.key, request.method, request.target, *counter, request.body);
    if (!proof::SameMac(*mac, expected) || !it->second.window.Accept(*counter)) return std::nullopt;
    it->second.used = ++sessionUses;
    return std::pair{it->second.key, *counter};
  }

  // Withdraws the current request. With mu.
  void withdraw(const std::function<void()>& clear) {
    if (cancel) cancel->Cancel();
    cancel.reset();
    ++serial;
    current = Request{};
    translation.clear();
    replace = false;
    if (clear) clear();
  }
};

Server::Server(std::string token) : Token(std::move(token)), state_(std::make_unique<State>()) {
  // The library wants to be set up once per process before use; the call is cheap and safe to
  // repeat. Without it there is no random source: nothing is served.
  if (sodium_init() < 0) Token.clear();
}

Server::~Server() = default;

HttpAnswer Server::ServeHTTP(const HttpRequest& request) {
  HttpAnswer answer;
  answer.headers.emplace("Content-Type", "application/json");
  answer.headers.emplace("Cache-Control", "no-store");

  if (!loopbackHost(request)) return refuse(std::move(answer), 403, "forbidden host");

  const std::string* origin = header(request, "Origin");
  if (origin != nullptr && !origin->empty()) {
    if (!wire::ExtensionOrigin(*origin)) return refuse(std::move(answer), 403, "forbidden origin");
    answer.headers.emplace("Access-Control-Allow-Origin", *origin);
    answer.headers.emplace("Vary", "Origin");
    answer.headers.emplace("Access-Control-Expose-Headers", std::string(proof::kMacHeader));
  }

  if (request.method == "OPTIONS") {
    answer.headers.emplace("Access-Control-Allow-Headers", "Content-Type, " + std::string(proof::kSessionHeader) +
                                                               ", " + std::string(proof::kCounterHeader) + ", " +
                                                               std::string(proof::kMacHeader));
    answer.headers.emplace("Access-Control-Allow-Methods", "GET, POST");
    answer.status = 204;
    return answer;
  }

  const auto pairing = proof::KeyFromHex(Token);
  if (!pairing) return refuse(std::move(answer), 401, "unauthorized");

  State& st = *state_;
  if (request.method == "POST" && request.path == "/hello") {
    const auto nonce = helloNonce(request.body);
    if (!nonce) return refuse(std::move(answer), 400, "invalid hello");
    std::string id;
    std::string programNonce;
    {
      std::lock_guard lock(st.mu);
      programNonce = st.open(*pairing, *nonce, id);
    }
    nlohmann::ordered_json hello{{"session", id},
                                 {"nonce", programNonce},
                                 {"proof", proof::ProgramProof(*pairing, *nonce, programNonce)}};
    return ok(std::move(answer), hello.dump() + "\n");
  }

  // A body over its route's limit is refused as such, proven or not: what came of it was cut.
  const auto limit = bodyLimit(request);
  if (limit && request.body.size() > *limit) return route(request, std::move(answer));

  std::optional<std::pair<proof::Key, std::uint64_t>> proven;
  {
    std::lock_guard lock(st.mu);
    proven = st.prove(request);
  }
  if (!proven) return refuse(std::move(answer), 401, "unauthorized");
  answer = route(request, std::move(answer));
  answer.headers.erase(std::string(proof::kMacHeader));
  answer.headers.emplace(std::string(proof::kMacHeader),
                         proof::AnswerMac(proven->first, proven->second, answer.status, answer.body));
  return answer;
}

HttpAnswer Server::route(const HttpRequest& request, HttpAnswer answer) {
  const std::string* origin = header(request, "Origin");
  const std::string& path = request.path;
  const std::string& method = request.method;
  State& st = *state_;
  auto settingsOf = [this](const std::string& site) {
    return Settings ? Settings(site) : browserbridge::Settings{};
  };

  if (method == "GET" && path == "/diagnostics" && origin == nullptr && Diagnostic) {
    return ok(std::move(answer),
              Diagnostic().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
  }

  if (method == "GET" && path == "/settings") {
    const std::string site = query(request, "origin");
    if (!wire::ValidSite(site)) return refuse(std::move(answer), 400, "invalid site");
    const browserbridge::Settings s = settingsOf(site);
    if (s.enabled) {
      std::lock_guard lock(st.mu);
      st.seen = Clock::now();
    }
    return ok(std::move(answer), wire::EncodeSettings(s));
  }

  if (method == "POST" && path == "/clear") {
    std::optional<Request> r;
    if (request.body.size() <= wire::kClearBodyLimit) r = wire::DecodeRequest(request.body);
    if (!r || r->client.empty() || r->client.size() > kClientLimit) {
      return refuse(std::move(answer), 400, "invalid clear");
    }
    {
      std::lock_guard lock(st.mu);
      if (st.advance(r->client, r->revision) && r->client == st.current.client) st.withdraw(Clear);
    }
    return ok(std::move(answer), wire::EncodeResponse({}));
  }

  if (method == "GET" && path == "/command") {
    Response out;
    {
      std::lock_guard lock(st.mu);
      const browserbridge::Settings s = settingsOf(st.current.origin);
      const std::string id = query(request, "id");
      // A request id is never empty, so an empty one never names the current request (also
      // when there is none).
      if (!st.current.id.empty() && id == st.current.id && s.enabled &&
          s.version == st.current.ConfigVersion) {
        st.seen = Clock::now();
        if (!st.translation.empty() && (st.replace || query(request, "adopt") == "1")) {
          out.id = st.current.id;
          out.text = st.replace && st.bilingual ? st.current.text + "\n" + st.translation : st.translation;
          out.replace = true;
          st.replace = false;
        }
      } else {
        out.invalidated = true;
      }
    }
    return ok(std::move(answer), wire::EncodeResponse(out));
  }

  if (method == "POST" && path == "/translate") {
    std::optional<Request> decoded;
    if (request.body.size() <= wire::kTranslateBodyLimit) decoded = wire::DecodeRequest(request.body);
    if (!decoded || !validTranslateRequest(*decoded)) {
      return refuse(std::move(answer), 400, "invalid input");
    }
    Request r = std::move(*decoded);
    if (!settingsOf(r.origin).enabled) return refuse(std::move(answer), 403, "paused or disabled");

    base::CancelToken token = request.cancel.Child();
    std::uint64_t serial = 0;
    std::uint64_t version = 0;
    {
      std::lock_guard lock(st.mu);
      if (!st.advance(r.client, r.revision)) return refuse(std::move(answer), 409, "stale session");
      st.seen = Clock::now();
      if (Start) Start();
      version = settingsOf(r.origin).version;
      if (st.cancel) st.cancel->Cancel();
      st.cancel = token;
      serial = ++st.serial;
      r.ConfigVersion = version;
      st.current = r;
      st.translation.clear();
      st.replace = false;
    }

    std::expected<std::string, translate::Error> result =
        Translate ? Translate(token, r.text) : std::unexpected(translate::Error::Message("no translator"));

    Response out;
    out.id = r.id;
    {
      std::lock_guard lock(st.mu);
      const browserbridge::Settings s = settingsOf(r.origin);
      if (token.Done() || st.serial != serial || !s.enabled || s.version != version) {
        token.Cancel();
        return refuse(std::move(answer), 409, "stale request");
      }
      if (!result) {
        if (Failure) Failure(r, result.error());
        out.error = result.error().Text();
        if (out.error.empty()) out.error = "translation failed";
      } else {
        st.translation = *result;
        if (Result) Result(r, *result);
        out.text = std::move(*result);
      }
    }
    token.Cancel();
    return ok(std::move(answer), wire::EncodeResponse(out));
  }

  return refuse(std::move(answer), 404, "404 page not found");
}

std::expected<void, localize::Error> Server::Replace(bool bilingual) {
  State& st = *state_;
  std::lock_guard lock(st.mu);
  const browserbridge::Settings s = Settings ? Settings(st.current.origin) : browserbridge::Settings{};
  if (st.translation.empty() || st.current.id.empty() || !s.enabled ||
      s.version != st.current.ConfigVersion) {
    return std::unexpected(localize::Error("error.noBrowserTranslation"));
  }
  st.replace = true;
  st.bilingual = bilingual;
  return {};
}

bool Server::UpdateTranslation(std::uint64_t version, const std::string& source, const std::string& previous,
                               const std::string& next, const std::function<bool()>& commit) {
  State& st = *state_;
  std::lock_guard lock(st.mu);
  if (next.empty() || st.current.id.empty() || !commit) return false;
  const browserbridge::Settings s = Settings ? Settings(st.current.origin) : browserbridge::Settings{};
  if (!s.enabled || version != s.version || version != st.current.ConfigVersion ||
      st.current.text != source || st.translation != previous || st.replace) {
    return false;
  }
  if (!commit()) return false;
  st.translation = next;
  return true;
}

bool Server::Active(std::chrono::steady_clock::duration span) {
  State& st = *state_;
  std::lock_guard lock(st.mu);
  return st.seen && Clock::now() - *st.seen < span;
}

void Server::Invalidate() {
  State& st = *state_;
  std::lock_guard lock(st.mu);
  st.withdraw(Clear);
}

}  // namespace quillmere::browserbridge
