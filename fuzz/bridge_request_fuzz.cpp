// Requests to the browser bridge are outside input from any local program. Whatever arrives,
// the answer is one of the statuses the bridge knows, carries its fixed headers, and has a
// well-formed body: a compact JSON object and a line feed, or a known refusal and a line feed.
//
// Input: switches NUL method NUL path NUL query NUL header lines NUL body. The switches' bits
// prove the request in a session opened with the pairing key, add an extension Origin, switch automatic translation off, make the
// translation fail, and leave out the Host header naming the bridge that is otherwise added.
// With bit 64, the input after switches NUL is instead a request as it arrives on a connection:
// the transport's head and body readers take it in pieces (of 1 + the switches' second byte
// bytes), must never crash nor take more than they may, and a request they accept is served as
// above, its answer written as on the wire.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "browserbridge/http1.hpp"
#include "browserbridge/proof.hpp"
#include "browserbridge/server.hpp"
#include "browserbridge/wire.hpp"
#include "fuzz_input.hpp"

namespace {

using namespace quillmere;
using browserbridge::HttpAnswer;
using browserbridge::HttpRequest;

const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string Header(const HttpAnswer& a, const std::string& name) {
  auto it = a.headers.find(name);
  return it == a.headers.end() ? std::string() : it->second;
}

void ParseQuery(std::string_view q, std::multimap<std::string, std::string>& out) {
  while (!q.empty()) {
    const auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    const auto eq = pair.find('=');
    out.emplace(std::string(pair.substr(0, eq)),
                eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1)));
  }
}

void ParseHeaders(std::string_view h, std::multimap<std::string, std::string>& out) {
  while (!h.empty()) {
    const auto nl = h.find('\n');
    std::string_view line = h.substr(0, nl);
    h = nl == std::string_view::npos ? std::string_view() : h.substr(nl + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    out.emplace(std::string(line.substr(0, colon)), std::string(value));
  }
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// Reads raw as the transport reads a connection, piece bytes at a time; false when the transport
// would not hand the request to the server (an incomplete or refused head, a broken body).
bool ReadRaw(std::string_view raw, std::size_t piece, HttpRequest& req) {
  namespace http1 = browserbridge::http1;
  http1::HeadScanner scanner;
  std::size_t length = http1::HeadScanner::kMore;
  for (std::size_t seen = 0; length == http1::HeadScanner::kMore && seen < raw.size();) {
    seen = std::min(raw.size(), seen + piece);
    length = scanner.Scan(raw.substr(0, seen));
  }
  if (length == http1::HeadScanner::kMore || length == http1::HeadScanner::kTooLong) return false;
  Check(length <= http1::kHeadBytes);
  http1::Head head = http1::ParseHead(raw.substr(0, length));
  Check(head.error == 0 || head.error == 400 || head.error == 414);
  if (head.error != 0) return false;
  Check(!head.method.empty());
  for (const auto& [name, value] : head.fields) {
    Check(!value.empty() && !blank(value.front()) && !blank(value.back()));
    Check(name.find('\n') == std::string::npos && value.find('\n') == std::string::npos);
  }

  std::string_view rest = raw.substr(length);
  const std::string* encoding = http1::Field(head, "Transfer-Encoding");
  if (encoding != nullptr && base::EqualFoldASCII(*encoding, "chunked")) {
    const std::size_t limit =
        head.path == "/translate" ? browserbridge::wire::kTranslateBodyLimit : browserbridge::wire::kClearBodyLimit;
    http1::ChunkedReader reader(limit);
    auto state = http1::ChunkedReader::State::More;
    while (state == http1::ChunkedReader::State::More && !rest.empty()) {
      const std::string_view part = rest.substr(0, piece);
      std::size_t used = 0;
      state = reader.Feed(part, req.body, used);
      Check(used <= part.size());
      Check(state != http1::ChunkedReader::State::More || used == part.size());
      rest.remove_prefix(used);
    }
    Check(req.body.size() <= limit + 1);
    if (state == http1::ChunkedReader::State::Over) Check(req.body.size() == limit + 1);
    if (state != http1::ChunkedReader::State::Done && state != http1::ChunkedReader::State::Over) return false;
  } else if (const std::string* declared = http1::Field(head, "Content-Length"); declared != nullptr) {
    const std::size_t n = http1::ContentLength(*declared);
    if (n > rest.size()) return false;
    req.body.assign(rest.substr(0, n));
  }
  req.method = head.method;
  req.target = head.target;
  req.path = head.path;
  req.query = head.query;
  for (const auto& [name, value] : head.fields) req.headers.emplace(name, value);
  return true;
}

// The answer as the transport writes it: a status line, header lines without stray line breaks,
// an empty line and the body.
void CheckWire(const HttpAnswer& a, bool head) {
  namespace http1 = browserbridge::http1;
  http1::AnswerHead h;
  h.status = a.status;
  h.fields.assign(a.headers.begin(), a.headers.end());
  const std::string wire = http1::WriteAnswer(h, a.body, head);
  Check(wire.starts_with("HTTP/1.1 " + std::to_string(a.status) + " "));
  const auto end = wire.find("\r\n\r\n");
  Check(end != std::string::npos);
  Check(wire.substr(end + 4) == (head ? std::string() : a.body));
  std::string_view lines(wire.data(), end + 2);
  while (!lines.empty()) {
    const auto crlf = lines.find("\r\n");
    Check(crlf != std::string_view::npos);
    Check(lines.substr(0, crlf).find_first_of("\r\n") == std::string_view::npos);
    lines.remove_prefix(crlf + 2);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view switches = fuzzing::take(rest);
  const unsigned bits = switches.empty() ? 0u : static_cast<unsigned char>(switches.front());

  HttpRequest req;
  const bool raw = (bits & 64u) != 0;
  if (raw) {
    const std::size_t piece = 1 + (switches.size() > 1 ? static_cast<unsigned char>(switches[1]) : 0u);
    if (!ReadRaw(rest, piece, req)) return 0;
  } else {
    req.method = std::string(fuzzing::take(rest));
    req.path = std::string(fuzzing::take(rest));
    const std::string_view query = fuzzing::take(rest);
    req.target = query.empty() ? req.path : req.path + "?" + std::string(query);
    ParseQuery(query, req.query);
    ParseHeaders(fuzzing::take(rest), req.headers);
    req.body = std::string(fuzzing::take(rest));
  }
  if (bits & 2u) req.headers.emplace("Origin", "chrome-extension://abcdefghijklmnop");
  req.port = browserbridge::kPort;
  if ((bits & 32u) == 0) req.headers.emplace("Host", "127.0.0.1:48765");

  browserbridge::Server server{kKey};
  std::uint64_t version = 3;
  const bool enabled = (bits & 4u) == 0;
  server.Settings = [&](const std::string&) { return browserbridge::Settings{version, enabled, 500}; };
  server.Start = [&] { ++version; };
  server.Translate = [&](const base::CancelToken&,
                         const std::string& text) -> std::expected<std::string, translate::Error> {
    if (bits & 8u) return std::unexpected(translate::Error::Message(text));
    return "<" + text + ">";
  };
  server.Diagnostic = [] { return nlohmann::ordered_json{{"ok", true}}; };

  // A session opened as the extension opens one, proving each round's request.
  browserbridge::proof::ClientSession session(*browserbridge::proof::KeyFromHex(kKey));
  {
    HttpRequest hello;
    hello.method = "POST";
    hello.target = hello.path = "/hello";
    hello.port = browserbridge::kPort;
    hello.headers.emplace("Host", "127.0.0.1:48765");
    hello.body = session.HelloBody();
    Check(session.Accept(server.ServeHTTP(hello).body));
  }

  // Twice, so that "/command" and a repeated revision meet a current request.
  for (int round = 0; round < 2; ++round) {
    if (bits & 1u) {
      for (const auto& [name, value] : session.Sign(req.method, req.target, req.body)) {
        req.headers.erase(name);
        req.headers.emplace(name, value);
      }
    }
    const HttpAnswer a = server.ServeHTTP(req);
    if (raw) CheckWire(a, req.method == "HEAD");
    static const std::set<int> kStatuses = {200, 204, 400, 401, 403, 404, 409};
    Check(kStatuses.count(a.status) == 1);
    Check(Header(a, "Cache-Control") == "no-store");
    if (auto allow = a.headers.find("Access-Control-Allow-Origin"); allow != a.headers.end()) {
      Check(a.headers.find("Vary") != a.headers.end());
      Check(allow->second.find_first_of("\r\n") == std::string::npos);
    }
    if (a.status == 204) {
      Check(a.body.empty());
      Check(req.method == "OPTIONS");
    } else if (a.status == 200) {
      Check(Header(a, "Content-Type") == "application/json");
      Check(!a.body.empty() && a.body.back() == '\n');
      Check(a.body.find('\n') == a.body.size() - 1);
      auto parsed = nlohmann::json::parse(a.body, nullptr, false);
      Check(!parsed.is_discarded() && parsed.is_object());
    } else {
      static const std::set<std::string> kBodies = {
          "forbidden host\n",   "forbidden origin\n", "unauthorized\n",  "invalid site\n",
          "invalid clear\n",    "invalid input\n", "paused or disabled\n",
          "stale session\n",    "stale request\n", "404 page not found\n", "invalid hello\n"};
      Check(kBodies.count(a.body) == 1);
      Check(Header(a, "Content-Type") == "text/plain; charset=utf-8");
      Check(Header(a, "X-Content-Type-Options") == "nosniff");
    }
  }
  (void)server.Replace(bits & 16u);
  return 0;
}
