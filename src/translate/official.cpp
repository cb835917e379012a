// The maker's own translation service, reached with the account's session token. It applies the
// user's style and language preferences, which older deployments of the service cannot do: the
// capability check asks first and remembers the answer for a while.

#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/json.hpp"
#include "translate/glossary.hpp"
#include "translate/languages.hpp"
#include "translate/prompt.hpp"
#include "translate/providers.hpp"

namespace quillmere::translate {
namespace {

using namespace std::chrono_literals;

constexpr auto kSupportedFor = 300s;
constexpr auto kUnsupportedFor = 30s;

struct officialCapability {
  bool supported = false;
  base::TimePoint expires;
};

// The remembered answers, per service base address. Entries are replaced, never removed.
struct Capabilities {
  std::mutex mu;
  std::unordered_map<std::string, officialCapability> byBase;
  base::Clock* clock = nullptr;

  base::TimePoint now() {
    std::lock_guard lock(mu);
    return (clock != nullptr ? *clock : base::SystemClock()).Now();
  }
};

Capabilities& capabilities() {
  static Capabilities c;
  return c;
}

Error sendError(const base::HttpError& cause) {
  Error e = Error::Message(cause.message);
  e.cause = cause;
  return e;
}

Error failedWithStatus(long status) {
  Error e = Error::Catalog("account.translationFailed");
  e.message += " (HTTP " + std::to_string(status) + ")";
  return e;
}

// Reads an integer member the way the service's replies are decoded: absent or null is 0, a
// fraction or any other type is a decoding failure.
std::expected<long long, std::string> intMember(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return 0;
  if (it->is_number_integer()) return it->get<long long>();
  return std::unexpected("\"" + std::string(name) + "\" is not an integer");
}

std::expected<nlohmann::json, std::string> replyObject(std::string_view body, bool cut, std::size_t limit) {
  if (cut) return std::unexpected("the reply is longer than " + std::to_string(limit) + " bytes");
  auto parsed = base::ParseJSON(body);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->is_null()) return nlohmann::json::object();
  if (!parsed->is_object()) return std::unexpected(std::string("the reply is not a JSON object"));
  return std::move(*parsed);
}

// The table code of a language the table knows, else the text as given.
std::string serviceCode(const std::string& language) {
  if (auto row = Lookup(language)) return std::string(row->Code);
  return language;
}

}  // namespace

void setCapabilityClock(base::Clock* clock) {
  auto& c = capabilities();
  std::lock_guard lock(c.mu);
  c.clock = clock;
}

std::expected<void, Error> checkOfficialStyle(const base::CancelToken& cancel, std::string_view baseAddress,
                                              const Client& client) {
  const std::string base(TrimSlashes(baseAddress));
  auto& cache = capabilities();
  {
    const auto now = cache.now();
    std::lock_guard lock(cache.mu);
    if (auto it = cache.byBase.find(base); it != cache.byBase.end() && it->second.expires > now) {
      if (it->second.supported) return {};
      return std::unexpected(Error::Catalog("error.officialStyleUnavailable"));
    }
  }
  auto remember = [&](bool supported) {
    const auto now = cache.now();
    std::lock_guard lock(cache.mu);
    cache.byBase[base] = {supported, now + (supported ? kSupportedFor : kUnsupportedFor)};
  };

  base::HttpRequest request;
  request.url = base + "/api/quillmere/capabilities";
  auto reply = httpOf(client).Do(cancel, request, base::BodyOf200(kCapabilityLimit));
  if (!reply) {
    if (reply.error().kind == base::HttpErrorKind::BadRequest) return std::unexpected(sendError(reply.error()));
    return std::unexpected(Error::Prefixed("error.requestFailedPrefix", reply.error()));
  }
  if (reply->status == 404) {
    remember(false);
    return std::unexpected(Error::Catalog("error.officialStyleUnavailable"));
  }
  if (reply->status != 200) return std::unexpected(failedWithStatus(reply->status));
  auto object = replyObject(reply->body, reply->cut, kCapabilityLimit);
  if (!object) return std::unexpected(Error::Prefixed("error.badResponsePrefix", object.error()));
  auto version = intMember(*object, "style_version");
  if (!version) return std::unexpected(Error::Prefixed("error.badResponsePrefix", version.error()));
  remember(*version > 0);
  if (*version > 0) return {};
  return std::unexpected(Error::Catalog("error.officialStyleUnavailable"));
}

std::expected<std::string, Error> official(const base::CancelToken& cancel, const std::string& text,
                                           const std::string& before, const Client& client) {
  if (client.Session.empty()) return std::unexpected(Error::Catalog("account.signInRequired"));

  std::string glossary;
  for (const Term& term : relevantTerms(client.Glossary, text, before)) {
    if (!glossary.empty()) glossary += '\n';
    glossary += term.Source + " = " + term.Target;
  }
  const std::string source = client.Source == "auto" ? std::string() : serviceCode(client.Source);
  const std::string target = serviceCode(client.Target);
  const std::string style = NormalizeStyle(client.Style);
  const bool preference = !style.empty() || (target == "en" && !client.EnglishVariant.empty()) ||
                          (target == "ja" && !client.JapaneseRegister.empty()) ||
                          (target == "ko" && !client.KoreanRegister.empty());
  const std::string base(TrimSlashes(client.Endpoint.empty() ? DefaultServiceURL() : client.Endpoint));
  if (preference) {
    if (auto ok = checkOfficialStyle(cancel, base, client); !ok) return std::unexpected(ok.error());
  }

  nlohmann::ordered_json body = {
      {"text", text},
      {"before", before},
      {"source", source},
      {"target", target},
      {"glossary", glossary},
      {"style", style},
      {"custom_style", style == "custom" ? client.CustomStyle : std::string()},
      {"english_variant", client.EnglishVariant},
      {"japanese_register", client.JapaneseRegister},
      {"korean_register", client.KoreanRegister},
  };
  base::HttpRequest request;
  request.method = "POST";
  request.url = base + "/api/quillmere/translate";
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", client.Session}};
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  auto reply = httpOf(client).Do(cancel, request, [](long status) -> std::size_t {
    return status == 200 || status == 403 || status == 429 ? kReplyLimit : 0;
  });
  if (!reply) return std::unexpected(sendError(reply.error()));

  if (reply->status == 200) {
    auto object = replyObject(reply->body, reply->cut, kReplyLimit);
    if (!object) return std::unexpected(Error::Message(object.error()));
    auto translation = object->find("translation");
    if (translation != object->end() && !translation->is_null() && !translation->is_string()) {
      return std::unexpected(Error::Message("\"translation\" is not a string"));
    }
    auto version = intMember(*object, "style_version");
    if (!version) return std::unexpected(Error::Message(version.error()));
    const std::string raw = translation != object->end() && translation->is_string() ? translation->get<std::string>() : "";
    std::string result = unwrap(raw, text, before);
    if (result.empty()) return std::unexpected(Error::Catalog("error.emptyResponse"));
    if (*version <= 0 && preference) return std::unexpected(Error::Catalog("error.officialStyleUnavailable"));
    return result;
  }
  if (reply->status == 401) return std::unexpected(Error::Catalog("account.sessionExpired"));
  if (reply->status == 403 || reply->status == 429) {
    std::string codeText;
    if (auto object = replyObject(reply->body, reply->cut, kReplyLimit)) {
      if (auto c = object->find("code"); c != object->end() && c->is_string()) codeText = c->get<std::string>();
    }
    if (codeText == "disabled") return std::unexpected(Error::Catalog("account.plan.disabled"));
    if (reply->status == 403) return std::unexpected(Error::Catalog("account.verifyRequired"));
  }
  return std::unexpected(failedWithStatus(reply->status));
}

}  // namespace quillmere::translate
