#include "browserbridge/wire.hpp"

#include <cctype>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"

namespace quillmere::browserbridge::wire {
namespace {

using Json = nlohmann::ordered_json;

// Reads one field; false when the value has the wrong type. Null leaves the field as it is.
bool readField(const Json& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get_ref<const std::string&>();
  return true;
}

bool readField(const Json& v, bool& out) {
  if (v.is_null()) return true;
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool readField(const Json& v, std::uint64_t& out) {
  if (v.is_null()) return true;
  if (!v.is_number_unsigned()) return false;
  out = v.get<std::uint64_t>();
  return true;
}

bool readField(const Json& v, std::int64_t& out) {
  if (v.is_null()) return true;
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  return false;
}

bool readField(const Json& v, double& out) {
  if (v.is_null()) return true;
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}

// Calls field(name, value) for every member, with the name in lower case.
template <class F>
bool members(const Json& object, F&& field) {
  for (const auto& [key, value] : object.items()) {
    if (!field(base::ToLower(key), value)) return false;
  }
  return true;
}

bool readAnchor(const Json& v, Anchor& anchor) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  return members(v, [&](const std::string& key, const Json& value) {
    if (key == "x") return readField(value, anchor.x);
    if (key == "y") return readField(value, anchor.y);
    if (key == "width") return readField(value, anchor.width);
    if (key == "height") return readField(value, anchor.height);
    if (key == "caret") return readField(value, anchor.caret);
    return true;
  });
}

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"; }

bool hostByte(unsigned char c) {
  if (c >= 0x80) return true;  // an international name in UTF-8
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '%':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// "host[:port]" with nothing else: no user information, no path, query or fragment.
bool bareAuthority(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : authority.substr(1, close - 1)) {
      const auto u = static_cast<unsigned char>(c);
      if (!(std::isxdigit(u) || c == ':' || c == '.')) return false;
    }
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else {
    if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (host.empty()) return false;
    for (char c : host) {
      if (!hostByte(static_cast<unsigned char>(c))) return false;
    }
  }
  if (port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool schemeIs(std::string_view scheme, std::string_view want) { return base::ToLower(scheme) == want; }

}  // namespace

std::optional<Request> DecodeRequest(std::string_view body) {
  auto value = base::FirstJSONValue<Json>(body);
  if (!value || !value->is_object()) return std::nullopt;
  Request r;
  const bool ok = members(*value, [&](const std::string& key, const Json& v) {
    if (key == "anchor") return readAnchor(v, r.anchor);
    if (key == "client") return readField(v, r.client);
    if (key == "revision") return readField(v, r.revision);
    if (key == "id") return readField(v, r.id);
    if (key == "origin") return readField(v, r.origin);
    if (key == "text") return readField(v, r.text);
    if (key == "full_text") return readField(v, r.full_text);
    if (key == "start") return readField(v, r.start);
    if (key == "end") return readField(v, r.end);
    if (key == "composing") return readField(v, r.composing);
    return true;
  });
  if (!ok) return std::nullopt;
  return r;
}

std::string EncodeResponse(const Response& response) {
  Json j = Json::object();
  if (response.invalidated) j["invalidated"] = true;
  j["id"] = response.id;
  if (!response.text.empty()) j["text"] = response.text;
  if (!response.error.empty()) j["error"] = response.error;
  if (response.replace) j["replace"] = true;
  return dump(j);
}

std::string EncodeSettings(const Settings& settings) {
  Json j = Json::object();
  j["version"] = settings.version;
  j["enabled"] = settings.enabled;
  j["delay_ms"] = settings.delay_ms;
  return dump(j);
}

bool ValidSite(std::string_view site) {
  const auto sep = site.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string_view scheme = site.substr(0, sep);
  if (!schemeIs(scheme, "http") && !schemeIs(scheme, "https")) return false;
  const std::string_view authority = site.substr(sep + 3);
  if (authority.find_first_of("/?#@") != std::string_view::npos) return false;
  return bareAuthority(authority);
}

bool ExtensionOrigin(std::string_view origin) {
  std::string_view authority;
  for (const std::string_view scheme : {std::string_view("chrome-extension://"), std::string_view("moz-extension://")}) {
    if (origin.starts_with(scheme)) authority = origin.substr(scheme.size());
  }
  if (authority.empty()) return false;
  if (authority.find_first_of("/?#@") != std::string_view::npos) return false;
  return bareAuthority(authority);
}

bool LoopbackHost(std::string_view host, std::uint16_t port) {
  if (port == 0) return false;
  const std::string suffix = ":" + std::to_string(port);
  if (!host.ends_with(suffix)) return false;
  const std::string_view name = host.substr(0, host.size() - suffix.size());
  return name == "127.0.0.1" || name == "[::1]" || base::EqualFoldASCII(name, "localhost");
}

}  // namespace quillmere::browserbridge::wire
