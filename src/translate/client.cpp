#include "translate/client.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "translate/cache.hpp"
#include "translate/prompt.hpp"
#include "translate/providers.hpp"

namespace quillmere::translate {
namespace {

using namespace std::chrono_literals;

// The on-device engine of platforms that have none.
class unavailableLocalService final : public LocalService {
 public:
  std::expected<LocalLanguageStatus, Error> Prepare(const base::CancelToken&, const std::string&,
                                                    const std::string&) override {
    return std::unexpected(Error::Catalog("error.local.platform"));
  }
  std::expected<LocalLanguageStatus, Error> Status(const base::CancelToken&, const std::string&,
                                                   const std::string&) override {
    return std::unexpected(Error::Catalog("error.local.platform"));
  }
  std::expected<std::string, Error> Translate(const base::CancelToken&, const std::string&,
                                              const std::string&, const std::string&) override {
    Error e = Error::Catalog("error.local.platform");
    e.kind = ErrorKind::LocalSetup;
    return std::unexpected(std::move(e));
  }
};

constexpr auto kLocalDeadline = 45s;

std::expected<std::string, Error> local(const base::CancelToken& cancel, const std::string& text,
                                        const Client& client) {
  unavailableLocalService unavailable;
  LocalService& engine = client.Local ? *client.Local : unavailable;
  const base::CancelToken deadline = cancel.WithTimeout(kLocalDeadline);
  auto result = engine.Translate(deadline, client.Source, client.Target, text);
  if (!result && !cancel.Done() && deadline.Why() == base::CancelToken::Reason::DeadlineExceeded) {
    return std::unexpected(Error::Catalog("error.local.timeout"));
  }
  return result;
}

std::expected<std::string, Error> translate(const base::CancelToken& cancel, const std::string& text,
                                            const std::string& before, const Client& client) {
  if (client.Provider == "mymemory") return myMemory(cancel, text, client);
  if (client.Provider == "official") return official(cancel, text, before, client);
  if (client.Provider == "local") return local(cancel, text, client);
  if (client.Provider.empty() || client.Provider == "openai") return openAI(cancel, text, before, client);
  return std::unexpected(Error::Catalog("error.unknownProvider"));
}

// Reads the first choice's content of a chat-completions reply; an absent member or a null
// counts as missing, a member of the wrong type is a decoding error.
std::expected<std::optional<std::string>, std::string> firstContent(std::string_view body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed) return std::unexpected(parsed.error());
  const nlohmann::json& reply = *parsed;
  if (reply.is_null()) return std::optional<std::string>();
  if (!reply.is_object()) return std::unexpected("cannot read a JSON " + std::string(reply.type_name()) + " as the reply object");
  auto choices = reply.find("choices");
  if (choices == reply.end() || choices->is_null()) return std::optional<std::string>();
  if (!choices->is_array()) return std::unexpected(std::string("\"choices\" is not an array"));
  std::optional<std::string> first;
  for (std::size_t i = 0; i < choices->size(); ++i) {
    const auto& choice = (*choices)[i];
    std::string content;
    if (!choice.is_null()) {
      if (!choice.is_object()) return std::unexpected(std::string("a choice is not an object"));
      auto message = choice.find("message");
      if (message != choice.end() && !message->is_null()) {
        if (!message->is_object()) return std::unexpected(std::string("\"message\" is not an object"));
        auto text = message->find("content");
        if (text != message->end() && !text->is_null()) {
          if (!text->is_string()) return std::unexpected(std::string("\"content\" is not a string"));
          content = text->get<std::string>();
        }
      }
    }
    if (i == 0) first = std::move(content);
  }
  return first;
}

}  // namespace

std::string_view DefaultMyMemoryURL() { return QUILLMERE_MYMEMORY_URL; }
std::string_view DefaultServiceURL() { return QUILLMERE_SERVICE_URL; }

std::shared_ptr<const base::HttpClient> SharedHTTP() {
  static const auto shared = std::make_shared<const base::HttpClient>(base::HttpClient::Options{.timeout = 25s});
  return shared;
}

const base::HttpClient& httpOf(const Client& client) {
  if (client.HTTP) return *client.HTTP;
  static const auto shared = SharedHTTP();
  return *shared;
}

std::string NormalizeStyle(std::string_view style) {
  if (style == "business" || style == "faithful" || style == "casual" || style == "custom") {
    return std::string(style);
  }
  return {};
}

std::expected<LocalLanguageStatus, Error> LocalStatus(const base::CancelToken& cancel, const std::string& source,
                                                      const std::string& target) {
  return unavailableLocalService().Status(cancel, source, target);
}

std::expected<LocalLanguageStatus, Error> PrepareLocalLanguages(const base::CancelToken& cancel,
                                                                const std::string& source,
                                                                const std::string& target) {
  return unavailableLocalService().Prepare(cancel, source, target);
}

std::expected<std::string, Error> TranslateWith(const base::CancelToken& cancel, const std::string& text,
                                                const std::string& before, const Client& client) {
  if (client.Provider == "official" && client.Style == "custom" &&
      base::CodePoints(client.CustomStyle) > kCustomStyleLimit) {
    return std::unexpected(Error::Catalog("error.customStyleTooLong"));
  }
  if (base::TrimSpace(text).empty()) return std::unexpected(Error::Catalog("error.enterText"));

  // MyMemory and the on-device engine get no context, so their cache keys hold none either.
  const bool noContext = client.Provider == "mymemory" || client.Provider == "local";
  static const std::string kEmpty;
  const std::string& ctx = noContext ? kEmpty : before;

  const CacheKey key{client.Endpoint,       client.Model,        client.Target,         client.Provider,
                     client.Source,         client.Glossary,     text,                  ctx,
                     client.Session,        NormalizeStyle(client.Style), client.CustomStyle,
                     client.EnglishVariant, client.JapaneseRegister, client.KoreanRegister};
  if (auto hit = cacheGet(key)) return std::move(*hit);

  auto result = translate(cancel, text, ctx, client);
  if (!result) return result;
  std::string translation = dropContext(*result, text, ctx);
  cachePut(key, translation);
  return translation;
}

std::expected<std::string, Error> openAI(const base::CancelToken& cancel, const std::string& text,
                                         const std::string& before, const Client& client) {
  if (client.Endpoint.empty() || client.Model.empty()) {
    return std::unexpected(Error::Catalog("error.missingEndpoint"));
  }
  nlohmann::json chat = nlohmann::json::array();
  for (const auto& message : messages(text, before, client)) {
    chat.push_back({{"role", message.role}, {"content", message.content}});
  }
  const nlohmann::json body = {{"model", client.Model}, {"messages", std::move(chat)}};

  base::HttpRequest request;
  request.method = "POST";
  request.url = std::string(TrimSlashes(client.Endpoint)) + "/chat/completions";
  request.headers = {{"Content-Type", "application/json"}};
  if (!client.APIKey.empty()) request.headers.emplace_back("Authorization", "Bearer " + client.APIKey);
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  auto reply = httpOf(client).Do(cancel, request, base::BodyOf200(kReplyLimit));
  // A request that cannot be built (an endpoint without http:// or https://, a key holding a line
  // break) fails like one that cannot be sent, so the user sees which call failed.
  if (!reply) return std::unexpected(Error::Prefixed("error.requestFailedPrefix", reply.error()));
  if (reply->status != 200) return std::unexpected(Error::Catalog("error.httpStatus", reply->status));
  if (reply->cut) {
    return std::unexpected(Error::Prefixed("error.badResponsePrefix",
                                           "the reply is longer than " + std::to_string(kReplyLimit) + " bytes"));
  }
  auto content = firstContent(reply->body);
  if (!content) return std::unexpected(Error::Prefixed("error.badResponsePrefix", content.error()));
  if (!*content || base::TrimSpace(**content).empty()) {
    return std::unexpected(Error::Catalog("error.emptyResponse"));
  }
  return unwrap(untag(**content, text, before), text, before);
}

}  // namespace quillmere::translate
