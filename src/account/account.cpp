#include "account/account.hpp"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.hpp"
#include "base/text.hpp"

namespace quillmere::account {
namespace {

using nlohmann::json;

// At most this much of an answer is read; an answer that goes on past it is not decoded.
constexpr std::size_t kMaxAnswer = std::size_t{1} << 20;

Error fail(std::string message) { return Error{std::move(message), std::nullopt}; }

std::string encode(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A member that is absent or null gives nullptr; one of another type than wanted gives an error.
std::expected<const json*, std::string> member(const json& object, const char* key,
                                               json::value_t type, const char* typeName) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  if (it->type() != type) return std::unexpected(fmt::format("\"{}\" is not {}", key, typeName));
  return &*it;
}

// Reads the kept members of a session; null stands for an empty session.
std::expected<Session, std::string> sessionFrom(const json& value) {
  Session session;
  if (value.is_null()) return session;
  if (!value.is_object()) return std::unexpected("the session is not an object");
  auto token = member(value, "token", json::value_t::string, "a text");
  if (!token) return std::unexpected(token.error());
  if (*token) session.token = (*token)->get_ref<const std::string&>();
  auto record = member(value, "record", json::value_t::object, "an object");
  if (!record) return std::unexpected(record.error());
  if (*record) {
    auto email = member(**record, "email", json::value_t::string, "a text");
    if (!email) return std::unexpected(email.error());
    if (*email) session.record.email = (*email)->get_ref<const std::string&>();
    auto verified = member(**record, "verified", json::value_t::boolean, "true or false");
    if (!verified) return std::unexpected(verified.error());
    if (*verified) session.record.verified = (*verified)->get<bool>();
  }
  return session;
}

std::string join(std::string_view address, std::string_view path) {
  std::string url(base::TrimSlashes(address));
  url += path;
  return url;
}

// POSTs body as JSON to address + path, with the token as Authorization when one is given (as it
// stands, no scheme word in front). Any 2xx status is success; then, when out is given, the
// first JSON value of the answer is decoded into it.
std::expected<void, Error> request(const base::CancelToken& cancel, const base::HttpClient* http,
                                   std::string_view address, std::string_view path,
                                   const json& body, std::string_view token, Session* out) {
  base::HttpRequest req;
  req.method = "POST";
  req.url = join(address, path);
  req.headers.emplace_back("Content-Type", "application/json");
  if (!token.empty()) req.headers.emplace_back("Authorization", std::string(token));
  req.body = encode(body);  // nlohmann::json keeps object keys sorted

  const bool wantAnswer = out != nullptr;
  const base::BodyLimit limit = [wantAnswer](long status) -> std::size_t {
    return wantAnswer && status >= 200 && status <= 299 ? kMaxAnswer : 0;
  };
  std::shared_ptr<const base::HttpClient> shared;
  if (http == nullptr) {
    shared = AccountHTTP();
    http = shared.get();
  }
  auto reply = http->Do(cancel, req, limit);
  if (!reply) return std::unexpected(Error{reply.error().message, reply.error()});
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(fail(fmt::format("account request failed (HTTP {})", reply->status)));
  }
  if (!wantAnswer) return {};
  if (reply->cut) {
    return std::unexpected(fail("could not decode the account service's answer: it is over 1 MiB"));
  }
  auto value = base::FirstJSONValue(reply->body);
  if (!value) {
    return std::unexpected(fail("could not decode the account service's answer: it is not JSON"));
  }
  auto session = sessionFrom(*value);
  if (!session) {
    return std::unexpected(
        fail(fmt::format("could not decode the account service's answer: {}", session.error())));
  }
  *out = std::move(*session);
  return {};
}

// Asks for a session and refuses an answer without a token.
std::expected<Session, Error> sessionRequest(const base::CancelToken& cancel,
                                             const base::HttpClient* http, std::string_view address,
                                             std::string_view path, const json& body,
                                             std::string_view token) {
  Session session;
  if (auto done = request(cancel, http, address, path, body, token, &session); !done) {
    return std::unexpected(std::move(done.error()));
  }
  if (session.token.empty()) return std::unexpected(fail("account returned an empty session"));
  return session;
}

std::string trimmed(std::string_view email) { return std::string(base::TrimSpace(email)); }

}  // namespace

std::string_view DefaultBase() { return QUILLMERE_SERVICE_URL; }

std::shared_ptr<const base::HttpClient> AccountHTTP() {
  static const auto client = std::make_shared<const base::HttpClient>(
      base::HttpClient::Options{.timeout = std::chrono::seconds(15)});
  return client;
}

std::expected<void, Error> Register(const base::CancelToken& cancel, std::string_view address,
                                    std::string_view email, std::string_view password,
                                    const base::HttpClient* http) {
  const std::string mail = trimmed(email);
  if (mail.empty() || base::CodePoints(password) < 8) {
    return std::unexpected(fail("email and a password of at least 8 characters are required"));
  }
  const json body = {{"email", mail}, {"password", password}, {"passwordConfirm", password}};
  return request(cancel, http, address, "/api/collections/users/records", body, {}, nullptr);
}

std::expected<Session, Error> Login(const base::CancelToken& cancel, std::string_view address,
                                    std::string_view email, std::string_view password,
                                    const base::HttpClient* http) {
  const json body = {{"identity", trimmed(email)}, {"password", password}};
  return sessionRequest(cancel, http, address, "/api/collections/users/auth-with-password", body,
                        {});
}

std::expected<void, Error> RequestVerification(const base::CancelToken& cancel,
                                               std::string_view address, std::string_view email,
                                               const base::HttpClient* http) {
  const json body = {{"email", trimmed(email)}};
  return request(cancel, http, address, "/api/collections/users/request-verification", body, {},
                 nullptr);
}

std::expected<void, Error> RequestPasswordReset(const base::CancelToken& cancel,
                                                std::string_view address, std::string_view email,
                                                const base::HttpClient* http) {
  const json body = {{"email", trimmed(email)}};
  return request(cancel, http, address, "/api/collections/users/request-password-reset", body, {},
                 nullptr);
}

std::expected<Session, Error> Refresh(const base::CancelToken& cancel, std::string_view address,
                                      std::string_view token, const base::HttpClient* http) {
  return sessionRequest(cancel, http, address, "/api/collections/users/auth-refresh",
                        json::object(), token);
}

std::string EncodeSession(const Session& session) {
  nlohmann::ordered_json value;
  value["token"] = session.token;
  value["record"]["email"] = session.record.email;
  value["record"]["verified"] = session.record.verified;
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<Session, Error> DecodeSession(std::string_view text) {
  const json value = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected(fail("the stored session is not JSON"));
  auto session = sessionFrom(value);
  if (!session) {
    return std::unexpected(
        fail(fmt::format("the stored session is not valid: {}", session.error())));
  }
  return std::move(*session);
}

std::expected<void, Error> Save(config::CredentialStore& store, const Session& session) {
  const std::string secret = EncodeSession(session);
  if (secret.size() > kMaxStoredSession) {
    return std::unexpected(
        fail(fmt::format("the session is too large for the credential store ({} bytes, at most {})",
                         secret.size(), kMaxStoredSession)));
  }
  if (auto written = store.Write(kSessionUser, secret); !written) {
    return std::unexpected(fail("could not store the session: " + written.error().Text()));
  }
  return {};
}

std::expected<Session, Error> Load(config::CredentialStore& store) {
  auto secret = store.Read(kSessionUser);
  if (!secret) {
    return std::unexpected(fail("could not read the stored session: " + secret.error().Text()));
  }
  if (!*secret) return std::unexpected(fail("no stored session"));
  return DecodeSession(**secret);
}

std::expected<void, Error> Clear(config::CredentialStore& store) {
  if (auto deleted = store.Delete(kSessionUser); !deleted) {
    return std::unexpected(fail("could not remove the stored session: " + deleted.error().Text()));
  }
  return {};
}

}  // namespace quillmere::account
