// MyMemory: the free public translation service that needs no account and no key.

#include <re2/re2.h>

#include <algorithm>
#include <map>

#include "base/json.hpp"
#include "base/text.hpp"
#include "translate/entities.hpp"
#include "translate/languages.hpp"
#include "translate/providers.hpp"

namespace quillmere::translate {
namespace {

constexpr std::size_t kDetailsLimit = 200;  // code points of the service's explanation

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one query key or value; nullopt when a "%" escape is malformed.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return std::nullopt;
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The address with q, langpair and mt set: parameters already in the address are kept, the three
// replace those of the same name, and the query is written with its keys in sorted order.
std::string withQuery(std::string_view address, const std::string& text, const std::string& pair) {
  std::string_view base = address.substr(0, address.find('#'));
  std::string_view query;
  if (auto q = base.find('?'); q != std::string_view::npos) {
    query = base.substr(q + 1);
    base = base.substr(0, q);
  }
  std::map<std::string, std::vector<std::string>> values;
  while (!query.empty()) {
    std::string_view part = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), part.size() + 1));
    if (part.empty()) continue;
    const auto eq = part.find('=');
    auto key = queryUnescape(part.substr(0, eq));
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (key && value) values[*key].push_back(*value);  // a malformed pair is dropped
  }
  values["q"] = {text};
  values["langpair"] = {pair};
  values["mt"] = {"1"};
  std::string url(base);
  char sep = '?';
  for (const auto& [key, list] : values) {
    for (const auto& value : list) {
      url += sep;
      url += base::QueryEscape(key);
      url += '=';
      url += base::QueryEscape(value);
      sep = '&';
    }
  }
  return url;
}

// Whether the address is an absolute http or https address with a host.
bool validAddress(std::string_view address) {
  std::string_view rest;
  if (address.starts_with("http://")) {
    rest = address.substr(7);
  } else if (address.starts_with("https://")) {
    rest = address.substr(8);
  } else {
    return false;
  }
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty() || host.front() == ':' || host.front() == '@') return false;
  return std::none_of(address.begin(), address.end(), [](char c) {
    return static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
  });
}

// A JSON member of the reply object read as text, as the reply's decoding rules say: absent and
// null give empty text, any other type is a decoding failure.
std::optional<std::string> textMember(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::expected<std::string, Error> decodeMyMemory(std::string_view body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed || !(parsed->is_object() || parsed->is_null())) {
    return std::unexpected(Error::Catalog("error.mymemoryParse"));
  }
  const nlohmann::json reply = parsed->is_null() ? nlohmann::json::object() : *parsed;

  std::string translated;
  if (auto data = reply.find("responseData"); data != reply.end() && !data->is_null()) {
    if (!data->is_object()) return std::unexpected(Error::Catalog("error.mymemoryParse"));
    auto text = textMember(*data, "translatedText");
    if (!text) return std::unexpected(Error::Catalog("error.mymemoryParse"));
    translated = std::move(*text);
  }
  auto details = textMember(reply, "responseDetails");
  if (!details) return std::unexpected(Error::Catalog("error.mymemoryParse"));
  std::string status;  // the raw JSON form; empty when absent
  if (auto it = reply.find("responseStatus"); it != reply.end()) {
    status = it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  if (status == "200" || status == "\"200\"") {
    static const RE2 gTags(R"((?i)</?g(?:\s+[^>]*)?>)");
    RE2::GlobalReplace(&translated, gTags, "");
    std::string clean(base::TrimSpace(DecodeReferences(translated)));
    if (clean.empty()) return std::unexpected(Error::Catalog("error.mymemoryEmpty"));
    return clean;
  }
  const std::string_view explained = base::FirstCodePoints(base::TrimSpace(*details), kDetailsLimit);
  if (!explained.empty()) return std::unexpected(Error::Catalog("error.mymemoryDetails", explained));
  return std::unexpected(Error::Catalog("error.mymemoryStatus", status));
}

std::expected<std::string, Error> myMemory(const base::CancelToken& cancel, const std::string& text,
                                           const Client& client) {
  if (text.size() > kMyMemoryByteLimit) {
    Error e = Error::Catalog("error.inputTooLong");
    e.kind = ErrorKind::Limit;
    return std::unexpected(std::move(e));
  }
  if (base::TrimSpace(text).find_first_of("\r\n") != std::string_view::npos) {
    Error e = Error::Catalog("error.multiline");
    e.kind = ErrorKind::Limit;
    return std::unexpected(std::move(e));
  }
  std::string source = client.Source;
  if (source == "auto") {
    source = detectSource(text);
    if (source.empty()) return std::unexpected(Error::Catalog("error.autoSourceUnavailable"));
  }
  auto from = code(source);
  if (!from) return std::unexpected(from.error());
  auto to = code(client.Target);
  if (!to) return std::unexpected(to.error());
  if (base::ToLower(*from) == base::ToLower(*to)) return text;

  const std::string address = client.Endpoint.empty() ? std::string(DefaultMyMemoryURL()) : client.Endpoint;
  if (!validAddress(address)) return std::unexpected(Error::Catalog("error.badEndpoint"));
  base::HttpRequest request;
  request.url = withQuery(address, text, *from + "|" + *to);

  auto reply = httpOf(client).Do(cancel, request, base::BodyOf200(kReplyLimit));
  if (!reply) {
    if (reply.error().kind == base::HttpErrorKind::BadRequest) {
      return std::unexpected(Error::Catalog("error.createRequest"));
    }
    return std::unexpected(Error::Catalog("error.mymemoryUnreachable"));
  }
  if (reply->status != 200) return std::unexpected(Error::Catalog("error.mymemoryHTTP", reply->status));
  if (reply->cut) return std::unexpected(Error::Catalog("error.mymemoryParse"));
  return decodeMyMemory(reply->body);
}

}  // namespace quillmere::translate
