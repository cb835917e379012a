#include "base/http.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/curl_api.hpp"
#include "base/text.hpp"

namespace quillmere::base {
namespace {

// libcurl's functions. Only called once Perform has found the library loaded: a handle, and so
// a callback or a pooled lane, exists only after that.
const CurlApi& curl() { return *Curl(); }

std::string_view trimASCII(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The first of the environment variables that is set and not empty.
std::string envAny(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  }
  return {};
}

// Whether text is an IPv4 address in dotted-decimal form whose first byte is 127. The host of a
// parsed address is in that form whatever way the address wrote it.
bool ipv4Loopback(std::string_view text) {
  int parts = 0;
  bool first127 = false;
  while (parts < 4) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    if (parts == 0) first127 = value == 127;
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts == 4 && first127 && text.find('.') == std::string_view::npos;
}

// Whether host is the loopback interface: "localhost", an address in 127.0.0.0/8, or ::1 (also
// as an IPv4-mapped 127 address). Other names that merely begin with "127." are not.
bool loopback(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (EqualFoldASCII(host, "localhost") || host == "::1") return true;
  constexpr std::string_view kMapped = "::ffff:";
  if (host.size() > kMapped.size() && EqualFoldASCII(host.substr(0, kMapped.size()), kMapped)) {
    host.remove_prefix(kMapped.size());
  }
  return ipv4Loopback(host);
}

// The proxy for a request to scheme://host, from the environment. Loopback is never proxied.
std::string proxyFor(std::string_view scheme, std::string_view host) {
  if (loopback(host)) return {};
  std::string proxy = scheme == "https" ? envAny({"HTTPS_PROXY", "https_proxy"})
                                        : envAny({"HTTP_PROXY", "http_proxy"});
  if (proxy.empty()) proxy = envAny({"ALL_PROXY", "all_proxy"});
  return proxy;
}

struct UrlParts {
  std::string scheme;
  std::string host;
};

// Where the part after "scheme://" begins, or npos when the address does not begin with a scheme.
std::size_t afterScheme(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == 0 || colon == std::string_view::npos) return std::string_view::npos;
  const bool schemeChars = std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  });
  return schemeChars ? colon + 3 : std::string_view::npos;
}

// Checks that the address is an absolute http or https address with a host.
std::expected<UrlParts, std::string> parseUrl(const std::string& url) {
  if (afterScheme(url) == std::string_view::npos) {
    return std::unexpected(std::string("the address has no scheme; it must begin with http:// or https://"));
  }
  CURLU* u = curl().url();
  if (u == nullptr) return std::unexpected(std::string("out of memory"));
  UrlParts parts;
  std::string error;
  if (CURLUcode rc = curl().url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    error = curl().url_strerror(rc);
  } else {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl().url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) parts.scheme = scheme;
    if (curl().url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) parts.host = host;
    curl().free(scheme);
    curl().free(host);
    if (parts.scheme != "http" && parts.scheme != "https") {
      error = "unsupported protocol scheme \"" + parts.scheme + "\"; the address must begin with http:// or https://";
    } else if (parts.host.empty()) {
      error = "no host in request address";
    }
  }
  curl().url_cleanup(u);
  if (!error.empty()) return std::unexpected(error);
  return parts;
}

// The address without its user name and password, as messages show it.
std::string withoutUserInfo(std::string_view url) {
  const std::size_t scheme = afterScheme(url);
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string shown(url.substr(0, start));
  shown += url.substr(start + at + 1);
  return shown;
}

// Why the request's headers cannot be sent as they are: a line break or a NUL would end a header
// early and start another one. The value itself is never shown: it may be a key or a token.
std::optional<std::string> headerProblem(const HttpHeaders& headers) {
  constexpr std::string_view kBreaks("\r\n\0", 3);
  for (const auto& [name, value] : headers) {
    if (name.empty() || name.find_first_of(kBreaks) != std::string::npos) {
      return std::string("a request header's name is empty or holds a line break");
    }
    if (value.find_first_of(kBreaks) != std::string::npos) {
      return "the value of the request header \"" + name + "\" holds a line break";
    }
  }
  return std::nullopt;
}

// One transfer's bookkeeping, reached from libcurl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  HttpSink* sink = nullptr;
  HttpHeaders headers;
  std::chrono::steady_clock::time_point lastData;  // the last bytes from the server
  bool responded = false;  // the final response's headers went to the sink
  bool stopped = false;    // the sink asked to end the transfer
  long redirectsLeft = 0;

  // Called at the end of each header block; decides whether this is the final response.
  bool endOfHeaders() {
    long status = 0;
    curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return headersEnded(status);
  }

  // The same, for a header block whose status is known.
  bool headersEnded(long status) {
    // An interim response such as 100 Continue, or a block with no HTTP status of the server's:
    // a proxy's answer to CONNECT.
    if (status == 0 || status / 100 == 1) {
      headers.clear();
      return true;
    }
    const bool hasLocation = std::any_of(headers.begin(), headers.end(),
                                         [](const auto& h) { return EqualFoldASCII(h.first, "Location"); });
    if (status / 100 == 3 && hasLocation && redirectsLeft > 0) {  // libcurl follows it
      --redirectsLeft;
      headers.clear();
      return true;
    }
    responded = true;
    if (!sink->OnResponse(status, headers)) {
      stopped = true;
      return false;
    }
    return true;
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    t->lastData = std::chrono::steady_clock::now();
    std::string_view line(data, n);
    if (t->responded) return n;  // trailers
    if (line.starts_with("HTTP/")) {
      t->headers.clear();
      return n;
    }
    if (trimASCII(line).empty()) return t->endOfHeaders() ? n : 0;
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t->headers.emplace_back(std::string(trimASCII(line.substr(0, colon))),
                              std::string(trimASCII(line.substr(colon + 1))));
    }
    return n;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    t->lastData = std::chrono::steady_clock::now();
    // Body bytes before the final response's headers (none came, or they were not the server's)
    // end the transfer.
    if (!t->responded && (!t->endOfHeaders() || !t->responded)) return 0;
    if (!t->sink->OnData(std::span<const char>(data, n))) {
      t->stopped = true;
      return 0;
    }
    return n;
  }
};

constexpr long kMaxRedirects = 10;

HttpError fail(HttpErrorKind kind, const std::string& what, std::string cause) {
  return HttpError{kind, what + cause, std::move(cause)};
}

// A duration the way error texts show it: "30s", "250ms".
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

std::optional<std::string_view> HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFoldASCII(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

BodyLimit BodyOf200(std::size_t limit) {
  return [limit](long status) -> std::size_t { return status == 200 ? limit : 0; };
}

// Idle transfer handles. Each keeps its own connection cache, so a handle taken again reuses
// the connection of an earlier request to the same server.
struct HttpClient::Pool {
  struct Lane {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
  };
  std::mutex mu;
  std::vector<Lane> idle;
  static constexpr std::size_t kMaxIdle = 4;

  Lane take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        Lane lane = idle.back();
        idle.pop_back();
        return lane;
      }
    }
    return Lane{curl().multi_init(), curl().easy_init()};
  }
  void give(Lane lane) {
    {
      std::lock_guard lock(mu);
      if (idle.size() < kMaxIdle) {
        idle.push_back(lane);
        return;
      }
    }
    closeLane(lane);
  }
  static void closeLane(Lane lane) {
    if (lane.easy != nullptr) curl().easy_cleanup(lane.easy);
    if (lane.multi != nullptr) curl().multi_cleanup(lane.multi);
  }
  ~Pool() {
    for (Lane lane : idle) closeLane(lane);
  }
};

// libcurl is loaded by the first request, not here: clients are made at start.
HttpClient::HttpClient(Options options) : options_(options), pool_(std::make_unique<Pool>()) {}

HttpClient::~HttpClient() = default;

std::expected<void, HttpError> HttpClient::Perform(const CancelToken& cancel, const HttpRequest& request,
                                                   HttpSink& sink) const {
  const std::string what = request.method + " \"" + withoutUserInfo(request.url) + "\": ";
  if (const auto& loaded = Curl(); !loaded) return std::unexpected(fail(HttpErrorKind::Transport, what, loaded.error()));
  auto parts = parseUrl(request.url);
  if (!parts) return std::unexpected(fail(HttpErrorKind::BadRequest, what, parts.error()));
  if (auto problem = headerProblem(request.headers)) {
    return std::unexpected(fail(HttpErrorKind::BadRequest, what, std::move(*problem)));
  }
  if (cancel.Done()) {
    return std::unexpected(cancel.Why() == CancelToken::Reason::Cancelled
                               ? fail(HttpErrorKind::Canceled, what, "request cancelled")
                               : fail(HttpErrorKind::Timeout, what, "deadline exceeded"));
  }

  Pool::Lane lane = pool_->take();
  if (lane.multi == nullptr || lane.easy == nullptr) {
    Pool::closeLane(lane);
    return std::unexpected(fail(HttpErrorKind::Transport, what, "could not start a transfer"));
  }
  CURL* easy = lane.easy;
  curl().easy_reset(easy);

  Transfer transfer;
  transfer.easy = easy;
  transfer.sink = &sink;
  transfer.redirectsLeft = kMaxRedirects;
  char errorText[CURL_ERROR_SIZE] = {};

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    headers = curl().slist_append(headers, (name + ": " + value).c_str());
  }
  headers = curl().slist_append(headers, "Expect:");  // no 100-continue round trip for large bodies

  curl().easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl().easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  if (request.acceptGzip) curl().easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
  curl().easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl().easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  curl().easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  const std::string proxy = proxyFor(parts->scheme, parts->host);
  curl().easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  // The proxy's answer to CONNECT is not the server's reply: keep it from the header callback.
  curl().easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  const std::string noProxy = envAny({"NO_PROXY", "no_proxy"});
  if (!noProxy.empty()) curl().easy_setopt(easy, CURLOPT_NOPROXY, noProxy.c_str());
  if (!options_.caFile.empty()) curl().easy_setopt(easy, CURLOPT_CAINFO, options_.caFile.c_str());
  if (options_.timeout.count() > 0) {
    curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  }

  if (request.method == "GET") {
    curl().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl().easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method != "POST") curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl().easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
  }

  CURLcode result = CURLE_OK;
  bool cancelled = false;
  bool pastDeadline = false;
  bool headersLate = false;  // the header time limit passed
  bool stalled = false;      // the idle limit passed
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  transfer.lastData = started;
  curl().multi_add_handle(lane.multi, easy);
  {
    // Cancelling the token wakes the wait below at once.
    CURLM* multi = lane.multi;
    auto wake = cancel.OnCancel([multi] { curl().multi_wakeup(multi); });
    const auto deadline = cancel.EarliestDeadline();
    for (;;) {
      if (auto why = cancel.Why(); why != CancelToken::Reason::None) {
        cancelled = why == CancelToken::Reason::Cancelled;
        pastDeadline = !cancelled;
        break;
      }
      int running = 0;
      if (CURLMcode mc = curl().multi_perform(lane.multi, &running); mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        std::snprintf(errorText, sizeof errorText, "%s", curl().multi_strerror(mc));
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl().multi_info_read(lane.multi, &left)) {
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
        break;
      }
      // The time limits libcurl has no option for: the response headers, and silence.
      const auto now = Clock::now();
      std::optional<Clock::time_point> next = deadline;
      if (options_.headerTimeout.count() > 0 && !transfer.responded) {
        const auto limit = started + options_.headerTimeout;
        if (now >= limit) {
          headersLate = true;
          break;
        }
        next = next ? std::min(*next, limit) : limit;
      }
      if (request.idleTimeout.count() > 0) {
        const auto limit = transfer.lastData + request.idleTimeout;
        if (now >= limit) {
          stalled = true;
          break;
        }
        next = next ? std::min(*next, limit) : limit;
      }
      int waitMs = 1000;
      if (next) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
        waitMs = static_cast<int>(std::clamp<long long>(left.count(), 0, waitMs));
      }
      curl().multi_poll(lane.multi, nullptr, 0, waitMs, nullptr);
    }
  }  // the wake-up callback is gone before the handle is used again
  curl().multi_remove_handle(lane.multi, easy);
  long lastStatus = 0;  // read while the handle is still this call's
  curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &lastStatus);
  curl().slist_free_all(headers);
  curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  if (cancelled || pastDeadline || headersLate || stalled) {
    // A transfer abandoned halfway leaves its connection in an unknown state: do not reuse it.
    Pool::closeLane(lane);
  } else {
    pool_->give(lane);
  }

  if (cancelled) return std::unexpected(fail(HttpErrorKind::Canceled, what, "request cancelled"));
  if (pastDeadline) return std::unexpected(fail(HttpErrorKind::Timeout, what, "deadline exceeded"));
  if (headersLate) return std::unexpected(fail(HttpErrorKind::Timeout, what, "timeout awaiting response headers"));
  if (stalled) {
    return std::unexpected(fail(HttpErrorKind::Stalled, what, "no data for " + durationText(request.idleTimeout)));
  }
  if (transfer.stopped) return {};
  if (result != CURLE_OK) {
    std::string detail = errorText[0] != '\0' ? errorText : curl().easy_strerror(result);
    const HttpErrorKind kind = result == CURLE_OPERATION_TIMEDOUT ? HttpErrorKind::Timeout
                               : result == CURLE_URL_MALFORMAT || result == CURLE_UNSUPPORTED_PROTOCOL
                                   ? HttpErrorKind::BadRequest
                                   : HttpErrorKind::Transport;
    return std::unexpected(fail(kind, what, std::move(detail)));
  }
  if (!transfer.responded) {  // a reply without a body
    if (lastStatus == 0) {
      return std::unexpected(fail(HttpErrorKind::Transport, what, "no HTTP reply from the server"));
    }
    transfer.headersEnded(lastStatus);
  }
  return {};
}

std::expected<HttpResponse, HttpError> HttpClient::Do(const CancelToken& cancel, const HttpRequest& request,
                                                      const BodyLimit& limit) const {
  struct Collect final : HttpSink {
    const BodyLimit& limit;
    HttpResponse response;
    std::size_t room = 0;
    explicit Collect(const BodyLimit& l) : limit(l) {}
    bool OnResponse(long status, const HttpHeaders& headers) override {
      response.status = status;
      response.headers = headers;
      room = limit ? limit(status) : 0;
      return room > 0;
    }
    bool OnData(std::span<const char> data) override {
      if (data.size() > room) {
        response.body.append(data.data(), room);
        response.cut = true;
        return false;
      }
      response.body.append(data.data(), data.size());
      room -= data.size();
      return true;
    }
  } collect(limit);
  if (auto done = Perform(cancel, request, collect); !done) return std::unexpected(done.error());
  return std::move(collect.response);
}

std::string_view TrimSlashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // ASCII only, whatever the C library's locale counts as a letter.
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace quillmere::base
