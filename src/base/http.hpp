#pragma once

// The HTTP client every outgoing call goes through, on libcurl. A call runs on the caller's
// thread; cancelling its token aborts the transfer at once. Proxies come from the environment
// (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and NO_PROXY, upper- or lower-case); loopback addresses
// are never proxied.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.hpp"

namespace quillmere::base {

enum class HttpErrorKind {
  BadRequest,  // the request could not be built (bad address, unsupported scheme)
  Canceled,    // the caller's token was cancelled
  Timeout,     // the client's time limit or the token's deadline passed
  Transport,   // connecting, sending or receiving failed
  Stalled,     // no data arrived for the request's idle limit
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Transport;
  std::string message;  // method and address, then the cause: GET "https://x/": cause
  std::string cause;    // the cause alone, without the request's address
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // Ends the transfer with HttpErrorKind::Stalled when nothing arrives from the server for this
  // long (the wait for the headers included). Zero means no such limit.
  std::chrono::milliseconds idleTimeout{0};
  // Asks for a compressed reply and decodes it. Turn it off for byte ranges of a file, whose
  // offsets must count the file's own bytes.
  bool acceptGzip = true;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // in the order received, names as sent
  std::string body;     // as much as was read
  bool cut = false;     // the body went on past the limit; what was read is kept

  // The first header of that name, compared ignoring letter case.
  std::optional<std::string_view> Header(std::string_view name) const;
};

// How many bytes of the body to read once the status is known; 0 reads none.
using BodyLimit = std::function<std::size_t(long status)>;
// Reads up to limit bytes of a 200 reply, nothing of any other status.
BodyLimit BodyOf200(std::size_t limit);

// Receives a reply as it arrives.
class HttpSink {
 public:
  virtual ~HttpSink() = default;
  // The status and headers; returning false ends the transfer here, without error.
  virtual bool OnResponse(long status, const HttpHeaders& headers) = 0;
  // A piece of the body; returning false ends the transfer here, without error.
  virtual bool OnData(std::span<const char> data) = 0;
};

class HttpClient {
 public:
  struct Options {
    // The overall limit per request: connecting, sending, headers and body. Zero means none.
    std::chrono::milliseconds timeout{0};
    // The limit for the final response's headers to arrive once the request has started;
    // zero means none. The body may take as long as it needs.
    std::chrono::milliseconds headerTimeout{0};
    // A file of certificates to trust in place of the system's; empty trusts the system's.
    // Servers are always verified.
    std::string caFile{};
  };

  explicit HttpClient(Options options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the reply, the body as far as limit allows.
  std::expected<HttpResponse, HttpError> Do(const CancelToken& cancel, const HttpRequest& request,
                                            const BodyLimit& limit) const;

  // Sends the request and hands the reply to sink as it arrives.
  std::expected<void, HttpError> Perform(const CancelToken& cancel, const HttpRequest& request,
                                         HttpSink& sink) const;

 private:
  struct Pool;
  Options options_;
  std::unique_ptr<Pool> pool_;
};

// A service's base address without its trailing "/" characters, so that paths can be appended.
std::string_view TrimSlashes(std::string_view base);

// Percent-encodes a query key or value the way HTML forms do (space as "+").
std::string QueryEscape(std::string_view text);

}  // namespace quillmere::base
