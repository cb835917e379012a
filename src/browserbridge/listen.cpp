// The bridge's HTTP transport. cpp-httplib parses requests and writes answers; the socket work
// underneath is ours, so that every time limit is a real deadline for the whole phase rather
// than a limit per read call:
//
//   - a new connection must deliver its whole request header within the header limit of being
//     accepted, a kept-alive one within the header limit of its first byte;
//   - the whole request (header and body) must arrive within the request limit of that start;
//   - the answer must be written within the answer limit of the end of the header, and the
//     cancellation token handed to the server ends then too (and when the client hangs up
//     while its "/translate" is being translated);
//   - a kept-alive connection waits at most the idle limit for its next request.
//
// A phase that overruns its deadline ends the connection. The request line and header fields
// are limited to kHeaderBytes together, so a sender cannot grow a header line without end.
//
// Each connection runs on its own thread; at most kConnections are served at once. When all of
// them are taken, a new connection closes the one that has waited longest for its next request;
// when none is waiting, the new connection is closed. Every refusal ends its connection, so
// connections without the pairing key cannot keep the extension out.
//
// The request head is read by us before cpp-httplib parses it, so that the answers follow the
// bridge's own table and not the library's defaults: a method the library does not know reaches
// the handler (as a request for an unknown route) instead of getting 400, and Range headers are
// left out, so an answer is never cut to a part of its body or refused with 416.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <optional>
#include <thread>

#if defined(__linux__)
#include <pthread.h>
#endif

#include "base/text.hpp"
#include "browserbridge/server.hpp"
#include "browserbridge/socket.hpp"
#include "browserbridge/wire.hpp"

namespace quillmere::browserbridge {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kConnections = 64;
// Threads beyond the served connections: those of connections being turned away or closed to
// make room, which end at once.
constexpr std::size_t kThreads = 2 * kConnections;
constexpr std::size_t kHeaderBytes = 64 * 1024;
constexpr int kBacklog = 128;
// The number of requests a kept-alive connection advertises it will still take.
constexpr std::size_t kKeepAliveHint = 1000;
// How often the hang-up watch looks again at the requests being translated.
constexpr std::chrono::milliseconds kWatchInterval{50};

// A method name: one or more token characters.
bool isToken(std::string_view text) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x80 && std::isalnum(u) != 0) || kMarks.find(c) != std::string_view::npos;
  });
}

// The methods cpp-httplib accepts in a request line; any other gets its own 400.
bool libraryMethod(std::string_view method) {
  for (std::string_view known : {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE",
                                 "PATCH", "PRI"}) {
    if (method == known) return true;
  }
  return false;
}

// The request head as cpp-httplib is to read it. A request line whose method the library does
// not know is handed over as "GET" and the method kept in method, for the handler; Range header
// fields are left out. Everything else is kept byte for byte.
std::string rewriteHead(std::string_view raw, std::string& method) {
  method.clear();
  std::string out;
  out.reserve(raw.size());
  bool requestLine = true;
  while (!raw.empty()) {
    const auto end = raw.find('\n');
    const std::string_view line = raw.substr(0, end == std::string_view::npos ? raw.size() : end + 1);
    raw.remove_prefix(line.size());
    if (requestLine) {
      requestLine = false;
      const auto space = line.find(' ');
      if (space != std::string_view::npos && isToken(line.substr(0, space)) &&
          !libraryMethod(line.substr(0, space))) {
        method.assign(line.substr(0, space));
        out += "GET";
        out += line.substr(space);
        continue;
      }
    } else if (const auto colon = line.find(':');
               colon != std::string_view::npos && base::EqualFoldASCII(line.substr(0, colon), "Range")) {
      continue;
    }
    out += line;
  }
  return out;
}

// One accepted connection as cpp-httplib's stream, reading and writing against the deadlines of
// the current phase.
class Connection final : public httplib::Stream {
 public:
  Connection(net::Socket sock, const Limits& limits, Clock::time_point accepted)
      : sock_(sock), limits_(limits), accepted_(accepted) {}

  bool is_readable() const override {
    return headPos_ < head_.size() || pos_ < len_ || net::Wait(sock_, false, readDeadline_) > 0;
  }
  bool is_writable() const override { return net::Wait(sock_, true, writeDeadline_) > 0; }

  ssize_t read(char* ptr, size_t size) override {
    if (inHeader_ && !headTaken_) {
      if (const long n = takeHead(); n <= 0) return n;
    }
    if (headPos_ < head_.size()) {
      const std::size_t n = std::min(size, head_.size() - headPos_);
      std::memcpy(ptr, head_.data() + headPos_, n);
      headPos_ += n;
      return static_cast<ssize_t>(n);
    }
    if (pos_ == len_) {
      if (const long n = receive(); n <= 0) return n;
    }
    const std::size_t n = std::min(size, len_ - pos_);
    std::memcpy(ptr, buffer_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      if (net::Wait(sock_, true, writeDeadline_) <= 0) return -1;
      const long n = net::Send(sock_, ptr, size);
      if (n == net::kWouldBlock) continue;
      return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  socket_t socket() const override { return sock_; }

  // Waits for the first byte of the next request.
  bool awaitRequest(Clock::time_point deadline) const {
    return pos_ < len_ || net::Wait(sock_, false, deadline) > 0;
  }

  void beginRequest(Clock::time_point start) {
    start_ = start;
    inHeader_ = true;
    headTaken_ = false;
    head_.clear();
    headPos_ = 0;
    method_.clear();
    readDeadline_ = std::min(start + limits_.header, start + limits_.request);
    writeDeadline_ = start + limits_.request + limits_.answer;
    answerDeadline_ = writeDeadline_;
  }

  void headerDone() {
    inHeader_ = false;
    readDeadline_ = start_ + limits_.request;
    answerDeadline_ = Clock::now() + limits_.answer;
    writeDeadline_ = answerDeadline_;
  }

  // The connection ends after this answer (its request left bytes unread, or it was refused).
  void doNotReuse() { reusable_ = false; }
  bool reusable() const { return reusable_; }
  // Ends the connection without an answer.
  void abort() {
    reusable_ = false;
    net::Shutdown(sock_);
  }

  // The request's method when cpp-httplib was handed another one; empty otherwise.
  const std::string& method() const { return method_; }
  Clock::time_point accepted() const { return accepted_; }
  Clock::time_point answerDeadline() const { return answerDeadline_; }
  net::Socket sock() const { return sock_; }

 private:
  // Fills the empty buffer: the bytes received, 0 at the end of the stream, -1 on failure or
  // when the read deadline passes.
  long receive() {
    for (;;) {
      if (net::Wait(sock_, false, readDeadline_) <= 0) return -1;
      const long n = net::Receive(sock_, buffer_, sizeof buffer_);
      if (n == net::kWouldBlock) continue;
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      return n;
    }
  }

  // Reads the request line and the header fields up to the empty line that ends them (or only
  // the request line, when it is not ended by CR LF and so is refused at once), no byte further,
  // and keeps them rewritten for cpp-httplib.
  long takeHead() {
    std::string raw;
    std::size_t lineStart = 0;
    for (;;) {
      if (pos_ == len_) {
        if (const long n = receive(); n <= 0) return n;
      }
      const char c = buffer_[pos_++];
      raw += c;
      if (raw.size() > kHeaderBytes) return -1;
      if (c != '\n') continue;
      const std::string_view line = std::string_view(raw).substr(lineStart);
      if (lineStart == 0 ? !line.ends_with("\r\n") : line == "\r\n") break;
      lineStart = raw.size();
    }
    head_ = rewriteHead(raw, method_);
    headPos_ = 0;
    headTaken_ = true;
    return 1;
  }

  net::Socket sock_;
  const Limits& limits_;
  Clock::time_point accepted_;
  Clock::time_point start_;
  Clock::time_point readDeadline_;
  Clock::time_point writeDeadline_;
  Clock::time_point answerDeadline_;
  bool inHeader_ = false;
  bool headTaken_ = false;
  std::string head_;  // the request head as cpp-httplib reads it
  std::size_t headPos_ = 0;
  std::string method_;
  bool reusable_ = true;
  char buffer_[8192];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

thread_local Connection* tlsConnection = nullptr;
thread_local bool tlsRefuse = false;

// One thread per connection, at most kThreads at a time (the transport itself serves at most
// kConnections of them); finished threads are joined when the next connection arrives and all of
// them when serving stops.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    reap();
    if (workers_.size() >= kThreads) {
      // Runs at once on the accepting thread, which only closes the socket.
      tlsRefuse = true;
      fn();
      tlsRefuse = false;
      return;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([fn = std::move(fn), done] {
#if defined(__linux__)
      pthread_setname_np(pthread_self(), "bridge-conn");
#endif
      fn();
      done->store(true, std::memory_order_release);
    });
    workers_.push_back({std::move(thread), std::move(done)});
  }

  void shutdown() override {
    for (auto& w : workers_) w.thread.join();
    workers_.clear();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load(std::memory_order_acquire)) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::list<Worker> workers_;
};

// Cancels the token of a "/translate" being translated when its client hangs up or its answer
// deadline passes. The thread sleeps while nothing is being translated.
class HangupWatch {
 public:
  HangupWatch() : thread_([this](std::stop_token stop) { run(stop); }) {}
  ~HangupWatch() {
    thread_.request_stop();
    {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    }
  }

  std::uint64_t add(net::Socket sock, base::CancelToken token, Clock::time_point deadline) {
    std::lock_guard lock(mu_);
    const std::uint64_t id = ++next_;
    entries_.emplace(id, Entry{sock, std::move(token), deadline});
    if (closing_) entries_.at(id).token.Cancel();
    cv_.notify_all();
    return id;
  }
  void remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(id);
  }
  void cancelAll() {
    std::lock_guard lock(mu_);
    closing_ = true;
    for (auto& [id, e] : entries_) e.token.Cancel();
  }

 private:
  struct Entry {
    net::Socket sock;
    base::CancelToken token;
    Clock::time_point deadline;
  };

  void run(const std::stop_token& stop) {
    std::vector<std::uint64_t> ids;
    std::vector<net::Socket> socks;
    std::vector<Clock::time_point> deadlines;
    std::vector<bool> gone;
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (entries_.empty()) {
        cv_.wait(lock, [&] { return stop.stop_requested() || !entries_.empty(); });
        continue;
      }
      ids.clear();
      socks.clear();
      deadlines.clear();
      for (const auto& [id, e] : entries_) {
        ids.push_back(id);
        socks.push_back(e.sock);
        deadlines.push_back(e.deadline);
      }
      lock.unlock();
      net::PeersGone(socks, kWatchInterval, gone);
      const auto now = Clock::now();
      lock.lock();
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!gone[i] && now < deadlines[i]) continue;
        auto it = entries_.find(ids[i]);
        if (it == entries_.end()) continue;
        it->second.token.Cancel();
        entries_.erase(it);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_ = 0;
  bool closing_ = false;
  std::jthread thread_;  // last: started after the members above exist
};

// The declared length of a body: nullopt when there is none, SIZE_MAX when it is unreadable.
std::optional<std::size_t> declaredLength(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return std::nullopt;
  const std::string value = req.get_header_value("Content-Length");
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size() || value.empty()) return SIZE_MAX;
  return n;
}

std::string statusText(int status) {
  switch (status) {
    case 400:
      return "bad request";
    case 413:
      return "request too large";
    case 414:
      return "request target too long";
    case 415:
      return "unsupported content encoding";
    case 417:
      return "expectation failed";
    case 500:
      return "internal error";
    default:
      return "refused";
  }
}

bool isInjected(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

HttpRequest translated(const httplib::Request& req, std::uint16_t port) {
  HttpRequest r;
  r.method = tlsConnection != nullptr && !tlsConnection->method().empty() ? tlsConnection->method() : req.method;
  r.port = port;
  r.path = req.path;
  for (const auto& [key, value] : req.params) r.query.emplace(key, value);
  for (const auto& [key, value] : req.headers) {
    if (!isInjected(key)) r.headers.emplace(key, value);
  }
  return r;
}

void fill(const HttpAnswer& answer, httplib::Response& res) {
  // A refused request ends its connection.
  if (answer.status >= 400 && tlsConnection != nullptr) tlsConnection->doNotReuse();
  res.status = answer.status;
  std::string type;
  for (const auto& [key, value] : answer.headers) {
    if (base::EqualFoldASCII(key, "Content-Type")) {
      type = value;
    } else {
      res.headers.emplace(key, value);
    }
  }
  if (!answer.body.empty()) {
    res.set_content(answer.body, type);
  } else if (!type.empty()) {
    res.set_header("Content-Type", type);
  }
}

class Transport final : public httplib::Server {
 public:
  Transport(browserbridge::Server& bridge, const Limits& limits) : bridge_(bridge), limits_(limits) {
    new_task_queue = [] { return new ThreadPerConnection; };
    set_socket_options([](socket_t sock) { net::SetReuseAddress(sock); });
    set_tcp_nodelay(true);
    // Only the "Keep-Alive" hint of the answers comes from these: the loop below keeps a
    // connection for as many requests as it sends, each within the idle limit of the last.
    set_keep_alive_timeout(static_cast<time_t>(
        std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(limits.idle).count())));
    set_keep_alive_max_count(kKeepAliveHint);
    set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return route(req, res); });
    Post("/translate",
         [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
           withBody(req, res, reader, wire::kTranslateBodyLimit, true);
         });
    Post("/clear",
         [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
           withBody(req, res, reader, wire::kClearBodyLimit, false);
         });
    // Refusals of the transport itself (a request that is not HTTP, an exception) get a plain
    // text body like the server's own, and end the connection.
    set_error_handler(HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
      if (!res.body.empty()) return HandlerResponse::Unhandled;
      if (tlsConnection != nullptr) tlsConnection->doNotReuse();
      res.set_header("Cache-Control", "no-store");
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_content(std::to_string(res.status) + " " + statusText(res.status) + "\n",
                      "text/plain; charset=utf-8");
      return HandlerResponse::Handled;
    }));
    set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      if (tlsConnection != nullptr) tlsConnection->doNotReuse();
      res.status = 500;
    });
    // An answer after which the connection ends says so, instead of cpp-httplib's keep-alive hint.
    set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
      if (tlsConnection == nullptr || tlsConnection->reusable()) return;
      res.headers.erase("Keep-Alive");
      if (!res.has_header("Connection")) res.set_header("Connection", "close");
    });
  }

  // The port bound; set before serving starts.
  void setPort(std::uint16_t port) { port_ = port; }

  void listening() { net::SetBacklog(svr_sock_, kBacklog); }

  // Refuses new connections and ends the open ones.
  void drop() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      for (const auto& [id, slot] : open_) net::Shutdown(slot.sock);
    }
    watch_.cancelAll();
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    const auto accepted = Clock::now();
    const auto slot = tlsRefuse ? std::nullopt : admit(sock, accepted);
    if (!slot) {
      net::Close(sock);
      return false;
    }
    net::SetNoDelay(sock);
    Connection conn(sock, limits_, accepted);
    tlsConnection = &conn;
    bool first = true;
    Clock::time_point last = conn.accepted();
    // When the connection was accepted or its last request came in: the order in which waiting
    // connections make room. It is taken before the answer goes out, so a client that sends its
    // next connection only after an answer always counts as younger than the one answered.
    Clock::time_point began = conn.accepted();
    for (;;) {
      const auto wait = first ? conn.accepted() + limits_.header : last + limits_.idle;
      if (!waiting(*slot, began)) break;
      if (!conn.awaitRequest(wait)) break;
      // Closed meanwhile to make room: the connection ends.
      if (!busy(*slot)) break;
      if (!first) began = Clock::now();
      conn.beginRequest(began);
      bool closed = false;
      const bool ok = process_request(conn, closing(), closed, [&conn](httplib::Request& req) {
        conn.headerDone();
        // The answers are small: they are sent as they are, never compressed.
        req.headers.erase("Accept-Encoding");
      });
      if (!ok || closed || !conn.reusable() || closing()) break;
      first = false;
      last = Clock::now();
    }
    tlsConnection = nullptr;
    {
      std::lock_guard lock(mu_);
      open_.erase(*slot);
    }
    net::Shutdown(sock);
    net::Close(sock);
    return true;
  }

  // Takes a slot for a new connection. When all are taken, the connection that has waited
  // longest for its next request is ended to make room; when none is waiting, there is no slot.
  std::optional<std::uint64_t> admit(net::Socket sock, Clock::time_point now) {
    std::lock_guard lock(mu_);
    if (closing_) return std::nullopt;
    if (open_.size() >= kConnections) {
      auto longest = open_.end();
      for (auto it = open_.begin(); it != open_.end(); ++it) {
        if (it->second.waiting && (longest == open_.end() || it->second.since < longest->second.since)) {
          longest = it;
        }
      }
      if (longest == open_.end()) return std::nullopt;
      // Its own thread wakes up, finds its slot gone and closes the socket.
      net::Shutdown(longest->second.sock);
      open_.erase(longest);
    }
    const std::uint64_t id = ++slots_;
    open_.emplace(id, Slot{sock, true, now});
    return id;
  }
  // The connection waits for its next request from since on; false when its slot was taken.
  bool waiting(std::uint64_t id, Clock::time_point since) {
    std::lock_guard lock(mu_);
    auto it = open_.find(id);
    if (it == open_.end()) return false;
    it->second.waiting = true;
    it->second.since = since;
    return true;
  }
  // A request is arriving; false when the slot was taken meanwhile.
  bool busy(std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = open_.find(id);
    if (it == open_.end()) return false;
    it->second.waiting = false;
    return true;
  }
  bool closing() {
    std::lock_guard lock(mu_);
    return closing_;
  }

  // Every request but the two with a body is answered here, before cpp-httplib would read a
  // body or route it.
  HandlerResponse route(const httplib::Request& req, httplib::Response& res) {
    if (req.method == "POST" && (req.path == "/translate" || req.path == "/clear")) {
      return HandlerResponse::Unhandled;
    }
    // A body nobody reads would be taken for the next request.
    const auto length = declaredLength(req);
    if (req.has_header("Transfer-Encoding") || (length && *length > 0)) tlsConnection->doNotReuse();
    HttpRequest r = translated(req, port_);
    r.cancel = base::CancelToken().WithDeadline(tlsConnection->answerDeadline());
    fill(bridge_.ServeHTTP(r), res);
    return HandlerResponse::Handled;
  }

  void withBody(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
                std::size_t limit, bool watch) {
    Connection& conn = *tlsConnection;
    HttpRequest r = translated(req, port_);
    const auto length = declaredLength(req);
    const std::string encoding = req.get_header_value("Transfer-Encoding");
    const bool chunked = base::EqualFoldASCII(encoding, "chunked");
    if ((!encoding.empty() && !chunked) || (length && *length > limit)) {
      // Too long, or framed in a way that is not read: the body stays unread and the
      // connection ends after the answer.
      conn.doNotReuse();
      r.body.assign(limit + 1, ' ');
    } else if (chunked || (length && *length > 0)) {
      const bool read = reader([&](const char* data, size_t size) {
        r.body.append(data, std::min(size, limit + 1 - r.body.size()));
        return r.body.size() <= limit;
      });
      if (!read) {
        if (r.body.size() <= limit) {
          // The body did not arrive in time, or broke off: nothing to answer.
          conn.abort();
          return;
        }
        conn.doNotReuse();
      }
    }
    base::CancelToken root;
    r.cancel = root.WithDeadline(conn.answerDeadline());
    std::uint64_t watched = 0;
    if (watch) watched = watch_.add(conn.sock(), root, conn.answerDeadline());
    HttpAnswer answer = bridge_.ServeHTTP(r);
    if (watch) watch_.remove(watched);
    root.Cancel();
    fill(answer, res);
  }

  // A served connection.
  struct Slot {
    net::Socket sock;
    bool waiting = true;      // for its next (or first) request
    Clock::time_point since;  // since when it waits
  };

  browserbridge::Server& bridge_;
  const Limits& limits_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::map<std::uint64_t, Slot> open_;  // by slot number
  std::uint64_t slots_ = 0;
  bool closing_ = false;
  HangupWatch watch_;
};

class HttpListener final : public Listener {
 public:
  HttpListener(browserbridge::Server& server, const Limits& limits)
      : limits_(limits), transport_(server, limits_) {}
  ~HttpListener() override { Close(); }

  std::expected<void, std::string> start(std::string_view host, std::uint16_t port) {
    const std::string h(host);
    errno = 0;
    if (port == 0) {
      const int bound = transport_.bind_to_any_port(h);
      if (bound <= 0) return std::unexpected(bindError(h, port));
      port_ = static_cast<std::uint16_t>(bound);
    } else {
      if (!transport_.bind_to_port(h, port)) return std::unexpected(bindError(h, port));
      port_ = port;
    }
    transport_.setPort(port_);
    transport_.listening();
    thread_ = std::thread([this] {
#if defined(__linux__)
      pthread_setname_np(pthread_self(), "bridge");
#endif
      transport_.listen_after_bind();
      ended_.store(true);
    });
    while (!transport_.is_running() && !ended_.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!transport_.is_running()) {
      Close();
      return std::unexpected("listen tcp " + h + ":" + std::to_string(port_) +
                             ": the server stopped at once");
    }
    return {};
  }

  std::uint16_t Port() const override { return port_; }

  void Close() override {
    std::lock_guard lock(closeMu_);
    if (closed_) return;
    closed_ = true;
    transport_.drop();
    if (thread_.joinable()) {
      // Stopping ends the accepting loop, which then waits for every connection thread.
      while (!ended_.load()) {
        transport_.stop();
        if (ended_.load()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      thread_.join();
    }
  }

 private:
  static std::string bindError(const std::string& host, std::uint16_t port) {
    const int err = errno;
    return "listen tcp " + host + ":" + std::to_string(port) + ": " +
           (err != 0 ? std::strerror(err) : "cannot bind the address");
  }

  Limits limits_;
  Transport transport_;
  std::thread thread_;
  std::atomic<bool> ended_{false};
  std::uint16_t port_ = 0;
  std::mutex closeMu_;
  bool closed_ = false;
};

}  // namespace

std::expected<std::unique_ptr<Listener>, std::string> Listen(Server& server, std::string_view host,
                                                             std::uint16_t port, const Limits& limits) {
  auto listener = std::make_unique<HttpListener>(server, limits);
  if (auto started = listener->start(host, port); !started) return std::unexpected(started.error());
  return std::unique_ptr<Listener>(std::move(listener));
}

}  // namespace quillmere::browserbridge
