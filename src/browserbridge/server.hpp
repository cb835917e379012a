#pragma once

// The browser bridge: a small HTTP service on the loopback interface through which the
// companion browser extension sends the text typed in a web page, collects the translation and
// the pending replacement, and polls the program's switches. One `Server` serves the process; at
// most one browser request is current at a time, and everything done for it is tied to the work
// version recorded when it began.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/cancel.hpp"
#include "localize/localize.hpp"
#include "translate/error.hpp"

namespace quillmere::browserbridge {

// The pairing key's file in the settings folder.
inline constexpr std::string_view kTokenFileName = "browser-token";
// The loopback address and port the extension talks to.
inline constexpr std::string_view kHost = "127.0.0.1";
inline constexpr std::uint16_t kPort = 48765;

// Reads the pairing key from path, or creates it (64 lower-case hexadecimal characters from the
// system's cryptographic random source, owner-only folder and file, created exclusively). A
// malformed file fails with "error.browserToken" and is left as it is. A stored key that group
// or others may reach is kept to its owner (read and write for the owner only), and the log
// says so.
std::expected<std::string, localize::Error> TokenFile(const std::filesystem::path& path);

// Where the text sits on the screen, in screen pixels. A height of 0 means no usable rectangle.
struct Anchor {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool caret = false;  // the caret's rectangle rather than the whole field's
};

// One browser request: the body of "/translate" and "/clear". Read from the first JSON value of
// the body, key names without regard to letter case; unknown keys are ignored, a missing key or
// a null reads as empty, zero or false, and a value of the wrong type (a string for a number, a
// negative or fractional revision) makes the body unreadable.
struct Request {
  std::uint64_t ConfigVersion = 0;  // the work version when it became current; never on the wire
  Anchor anchor;
  std::string client;
  std::uint64_t revision = 0;
  std::string id;
  std::string origin;
  std::string text;
  std::string full_text;
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool composing = false;
};

// The application's switches as the extension sees them.
struct Settings {
  std::uint64_t version = 0;  // the current work version
  bool enabled = false;       // automatic translation is on
  std::int64_t delay_ms = 0;  // the pause before translating
};

// The answer to "/translate", "/command" and "/clear".
struct Response {
  bool invalidated = false;
  std::string id;
  std::string text;
  std::string error;
  bool replace = false;
};

// One HTTP exchange as the handler sees it, independent of the transport.
struct HttpRequest {
  std::string method;
  std::string target;  // as on the request line: the path and query before any decoding
  std::string path;
  std::uint16_t port = 0;  // the port the request came in on; the Host header must name it
  std::multimap<std::string, std::string> query;  // in the order received
  // Header names compared without regard to letter case; the first value of a name counts.
  std::multimap<std::string, std::string> headers;
  std::string body;                 // at most the route's limit plus one byte
  // Ends at the answer limit, and when the client goes away while a "/translate" is being
  // translated.
  base::CancelToken cancel;
};

struct HttpAnswer {
  int status = 200;
  std::multimap<std::string, std::string> headers;
  std::string body;
};

class Server {
 public:
  explicit Server(std::string token);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The pairing key, 64 hexadecimal characters; every request is refused while it is not one.
  // It is never sent: the extension proves that it holds it (see proof.hpp).
  std::string Token;
  // Callbacks, set once before serving and never changed. Settings, Start, Clear and the commit
  // of UpdateTranslation run with the bridge's lock held; Result, Failure and Clear must not call
  // back into the bridge.
  std::function<browserbridge::Settings(const std::string& site)> Settings;
  std::function<nlohmann::ordered_json()> Diagnostic;  // may be empty
  std::function<std::expected<std::string, translate::Error>(const base::CancelToken&,
                                                             const std::string& text)>
      Translate;
  std::function<void(const Request&, const std::string& translation)> Result;
  std::function<void(const Request&, const translate::Error&)> Failure;
  std::function<void()> Start;
  std::function<void()> Clear;

  // Answers one request. Safe to call from several threads at once. Every request but the
  // preflight and "/hello" must be proven with a session that "/hello" opened, and every answer
  // to a proven request carries the program's own proof.
  HttpAnswer ServeHTTP(const HttpRequest& request);

  // Asks the extension to write the delivered translation into its field (with the source first
  // when bilingual). Fails with "error.noBrowserTranslation" when there is nothing to replace.
  std::expected<void, localize::Error> Replace(bool bilingual);
  // Replaces the delivered translation with a restyled one, when it is still the one shown.
  bool UpdateTranslation(std::uint64_t version, const std::string& source,
                         const std::string& previous, const std::string& next,
                         const std::function<bool()>& commit);
  // Whether the extension showed itself within the span.
  bool Active(std::chrono::steady_clock::duration span);
  // Withdraws the current request.
  void Invalidate();

 private:
  // Answers a request once it passed the checks of every route.
  HttpAnswer route(const HttpRequest& request, HttpAnswer answer);

  struct State;
  std::unique_ptr<State> state_;
};

// The HTTP transport: HTTP/1.1 (and 1.0) on the loopback address, one thread per connection and
// at most 64 connections served at a time. When all are taken, a new connection closes the one
// that has waited longest for its next request (or, when none is waiting, is closed itself). A
// refused request (any status from 400 on) ends its connection. The handler answers every
// method; Range headers are ignored, and bodies are read only with a Content-Length or chunked,
// never compressed.
// Each limit is a deadline for a whole phase, not for one read; a connection that overruns one
// is closed. The header and request limits count from the acceptance of a new connection, or
// from the first byte of a later request on a kept-alive one. The request line and header
// fields may take 64 KiB together.
struct Limits {
  std::chrono::milliseconds header{3000};   // to read the request header
  std::chrono::milliseconds request{5000};  // to read the whole request
  std::chrono::milliseconds answer{35000};  // from the end of the header to the end of the answer
  std::chrono::milliseconds idle{30000};    // an idle kept-alive connection
};

class Listener {
 public:
  virtual ~Listener() = default;
  // The port bound (the chosen one when 0 was asked for).
  virtual std::uint16_t Port() const = 0;
  // Stops accepting, drops open connections, cancels the tokens of requests being answered and
  // waits for the serving threads (so a Translate that ignores its token holds it up). Does not
  // withdraw the current request: call Server::Invalidate after it. Idempotent.
  virtual void Close() = 0;
};

// Binds host:port (port 0 picks a free one) and serves the server on worker threads until
// Close. A failure to bind is returned with the system's text.
std::expected<std::unique_ptr<Listener>, std::string> Listen(Server& server, std::string_view host,
                                                             std::uint16_t port,
                                                             const Limits& limits = {});

}  // namespace quillmere::browserbridge
