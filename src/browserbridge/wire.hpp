#pragma once

// The bridge's wire records: reading a Request from a body and writing the answers. Internal to
// the browser bridge (the tests and the fuzz target use it too).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "browserbridge/server.hpp"

namespace quillmere::browserbridge::wire {

// The largest bodies of the two routes that carry one, in bytes. A longer body is refused, and
// what lies past the limit is never read.
inline constexpr std::size_t kClearBodyLimit = 1024;
inline constexpr std::size_t kHelloBodyLimit = 1024;
inline constexpr std::size_t kTranslateBodyLimit = 131072;

// Decodes the first JSON value of body as a Request. Key names match without regard to letter
// case (when several keys match, the last one in the body counts); unknown keys are ignored; a
// missing key or a null reads as empty, zero or false. A value of the wrong type (a string where
// a number belongs, a negative or fractional revision, an anchor that is not an object) makes
// the whole body unreadable: nullopt.
std::optional<Request> DecodeRequest(std::string_view body);

// One compact object and a line feed.
std::string EncodeResponse(const Response& response);
std::string EncodeSettings(const Settings& settings);

// A bare web site origin: "http" or "https", "://", a host and an optional port, nothing else.
bool ValidSite(std::string_view site);
// The Origin of a browser extension page: "chrome-extension://" (Chromium) or "moz-extension://"
// (Firefox, whose host differs for each installation) and a non-empty host, nothing after it.
bool ExtensionOrigin(std::string_view origin);

// A Host header that names the bridge on port by a loopback name: "127.0.0.1", "localhost" (in
// any letter case) or "[::1]", then ":" and the port, nothing else.
bool LoopbackHost(std::string_view host, std::uint16_t port);

}  // namespace quillmere::browserbridge::wire
