// The bridge's HTTP transport: a listening socket on the loopback address, one thread per
// connection, and the HTTP/1.x messages of http1.hpp. Every time limit is a real deadline for
// the whole phase rather than a limit per read call:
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
// are limited to http1::kHeadBytes together, so a sender cannot grow a header line without end.
//
// Each connection runs on its own thread; at most kConnections are served at once. When all of
// them are taken, a new connection closes the one that has waited longest without completing a
// request header: kept alive and waiting for its next request, or with a header still arriving,
// however little of it came. So connections that send a byte and stall cannot keep the others
// out, however often they are renewed. A connection whose header is complete (its request is
// being answered) keeps its slot; when every one is such, the new connection is closed. Every
// refusal ends its connection, so connections without the pairing key cannot keep the extension
// out either.
//
// The framing of every request is checked before anything else (http1::ParseHead): a request
// that two readers could split differently (a chunked body with a Content-Length, lengths that
// disagree, a field line that is continued, ends in a bare LF or has a blank before its colon) is
// refused with 400 whatever its method and path, and so is a chunked body with anything but
// extensions after a chunk size. Nothing after such a request is read as another one.
//
// Every well-formed request reaches the handler, whatever its method (an unknown one is a request
// for an unknown route). Only "/translate", "/clear" and "/hello" by POST have their body read, with a
// Content-Length or chunked; any other request that carries a body ends its connection after the
// answer, since its body would be taken for the next request. The transport's own refusals (a
// request that is not HTTP/1.x or is framed as above, a request line longer than
// http1::kLineBytes, a compressed body, an exception) get a plain text body like the server's.
// Range headers are not looked at.

#include <algorithm>
#include <atomic>
#include <cerrno>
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
#include "browserbridge/http1.hpp"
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
constexpr int kBacklog = 128;
// The number of requests a kept-alive connection advertises it will still take.
constexpr std::size_t kKeepAliveHint = 1000;
// How often the hang-up watch looks again at the requests being translated.
constexpr std::chrono::milliseconds kWatchInterval{50};
// The most bytes taken from the socket at a time.
constexpr std::size_t kReceiveBytes = 8192;

// One accepted connection: the bytes received and not yet used, and the deadlines of the
// current phase.
class Connection {
 public:
  Connection(net::Socket sock, const Limits& limits, Clock::time_point accepted)
      : sock_(sock), limits_(limits), accepted_(accepted) {}

  // Waits for the first byte of the next request.
  bool awaitRequest(Clock::time_point deadline) const {
    return pos_ < in_.size() || net::Wait(sock_, false, deadline) > 0;
  }

  void beginRequest(Clock::time_point start) {
    start_ = start;
    readDeadline_ = std::min(start + limits_.header, start + limits_.request);
    writeDeadline_ = start + limits_.request + limits_.answer;
    answerDeadline_ = writeDeadline_;
  }

  void headerDone() {
    readDeadline_ = start_ + limits_.request;
    answerDeadline_ = Clock::now() + limits_.answer;
    writeDeadline_ = answerDeadline_;
  }

  // The request head; nullopt when the peer ended or failed, the deadline passed or the head
  // grew past its limit. Bytes after the head stay for the body and the next request.
  std::optional<std::string> readHead() {
    http1::HeadScanner scanner;
    for (;;) {
      const std::size_t n = scanner.Scan(unread());
      if (n == http1::HeadScanner::kTooLong) return std::nullopt;
      if (n != http1::HeadScanner::kMore) {
        std::string head(unread().substr(0, n));
        consume(n);
        return head;
      }
      if (!receive()) return std::nullopt;
    }
  }

  // Appends a body of length bytes; false when it broke off or came too late.
  bool readBody(std::size_t length, std::string& body) {
    while (body.size() < length) {
      if (unread().empty() && !receive()) return false;
      const std::size_t n = std::min(length - body.size(), unread().size());
      body.append(unread().substr(0, n));
      consume(n);
    }
    return true;
  }

  // Reads a chunked body into body, at most limit + 1 bytes of it: Done, Over or Broken (its
  // framing is wrong). nullopt when it broke off or came too late.
  std::optional<http1::ChunkedReader::State> readChunked(std::size_t limit, std::string& body) {
    http1::ChunkedReader reader(limit);
    for (;;) {
      std::size_t used = 0;
      const auto state = reader.Feed(unread(), body, used);
      consume(used);
      if (state != http1::ChunkedReader::State::More) return state;
      if (!receive()) return std::nullopt;
    }
  }

  // Writes all of data before the write deadline.
  bool write(std::string_view data) {
    while (!data.empty()) {
      if (net::Wait(sock_, true, writeDeadline_) <= 0) return false;
      const long n = net::Send(sock_, data.data(), data.size());
      if (n == net::kWouldBlock) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The connection ends after this answer (its request left bytes unread, or it was refused).
  void doNotReuse() { reusable_ = false; }
  bool reusable() const { return reusable_; }
  // Ends the connection without an answer.
  void abort() {
    reusable_ = false;
    net::Shutdown(sock_);
  }

  Clock::time_point accepted() const { return accepted_; }
  Clock::time_point answerDeadline() const { return answerDeadline_; }
  net::Socket sock() const { return sock_; }

 private:
  std::string_view unread() const { return std::string_view(in_).substr(pos_); }
  void consume(std::size_t n) {
    pos_ += n;
    if (pos_ == in_.size()) {
      in_.clear();
      pos_ = 0;
    }
  }

  // Receives more bytes after the unread ones: false at the end of the stream, on failure or
  // when the read deadline passes.
  bool receive() {
    if (pos_ > 0) {
      in_.erase(0, pos_);
      pos_ = 0;
    }
    for (;;) {
      if (net::Wait(sock_, false, readDeadline_) <= 0) return false;
      const std::size_t had = in_.size();
      in_.resize(had + kReceiveBytes);
      const long n = net::Receive(sock_, in_.data() + had, kReceiveBytes);
      in_.resize(had + static_cast<std::size_t>(std::max(n, 0L)));
      if (n == net::kWouldBlock) continue;
      return n > 0;
    }
  }

  net::Socket sock_;
  const Limits& limits_;
  Clock::time_point accepted_;
  Clock::time_point start_;
  Clock::time_point readDeadline_;
  Clock::time_point writeDeadline_;
  Clock::time_point answerDeadline_;
  bool reusable_ = true;
  std::string in_;       // received bytes; those from pos_ on are not used yet
  std::size_t pos_ = 0;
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

// A refusal of the transport itself, in the form of the server's own.
HttpAnswer refusal(int status) {
  HttpAnswer a;
  a.status = status;
  a.headers = {{"Cache-Control", "no-store"},
               {"Content-Type", "text/plain; charset=utf-8"},
               {"X-Content-Type-Options", "nosniff"}};
  a.body = std::to_string(status) + " " + statusText(status) + "\n";
  return a;
}

class HttpListener final : public Listener {
 public:
  HttpListener(browserbridge::Server& bridge, const Limits& limits) : bridge_(bridge), limits_(limits) {
    keepAlive_ = "timeout=" +
                 std::to_string(std::max<std::int64_t>(
                     1, std::chrono::duration_cast<std::chrono::seconds>(limits.idle).count())) +
                 ", max=" + std::to_string(kKeepAliveHint);
  }
  ~HttpListener() override { Close(); }

  std::expected<void, std::string> start(std::string_view host, std::uint16_t port) {
    const std::string h(host);
    auto bound = net::Listen(h, port, kBacklog);
    if (!bound) {
      const int err = bound.error();
      return std::unexpected("listen tcp " + h + ":" + std::to_string(port) + ": " +
                             (err != 0 ? std::strerror(err) : "cannot bind the address"));
    }
    listener_ = *bound;
    port_ = port != 0 ? port : net::LocalPort(listener_);
    acceptor_ = std::thread([this] {
#if defined(__linux__)
      pthread_setname_np(pthread_self(), "bridge");
#endif
      acceptLoop();
      acceptEnded_.store(true);
    });
    return {};
  }

  std::uint16_t Port() const override { return port_; }

  void Close() override {
    std::lock_guard lock(closeMu_);
    if (closed_) return;
    closed_ = true;
    {
      std::lock_guard slots(mu_);
      closing_ = true;
      for (const auto& [id, slot] : open_) net::Shutdown(slot.sock);
    }
    watch_.cancelAll();
    if (acceptor_.joinable()) {
      // Shutting the listening socket down wakes the accepting thread, which then waits for
      // every connection thread.
      while (!acceptEnded_.load()) {
        net::Shutdown(listener_);
        if (acceptEnded_.load()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      acceptor_.join();
    }
    if (listener_ != kNoSocket) net::Close(listener_);
    listener_ = kNoSocket;
  }

 private:
  static constexpr net::Socket kNoSocket = static_cast<net::Socket>(-1);

  // One thread per connection, at most kThreads at a time (at most kConnections of them are
  // served); finished threads are joined when the next connection arrives, and all of them when
  // accepting stops.
  void acceptLoop() {
    for (;;) {
      net::Socket sock = kNoSocket;
      const long accepted = net::Accept(listener_, sock);
      if (closing()) {
        if (accepted > 0) net::Close(sock);
        break;
      }
      if (accepted == net::kWouldBlock) {
        // A connection given up by its peer, or no descriptor free for a moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (accepted < 0) break;
      reap();
      if (workers_.size() >= kThreads) {
        net::Close(sock);
        continue;
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::thread thread([this, sock, done] {
#if defined(__linux__)
        pthread_setname_np(pthread_self(), "bridge-conn");
#endif
        serve(sock);
        done->store(true, std::memory_order_release);
      });
      workers_.push_back({std::move(thread), std::move(done)});
    }
    for (auto& w : workers_) w.thread.join();
    workers_.clear();
  }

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

  void serve(net::Socket sock) {
    const auto accepted = Clock::now();
    const auto slot = admit(sock, accepted);
    if (!slot) {
      net::Close(sock);
      return;
    }
    net::SetNoDelay(sock);
    Connection conn(sock, limits_, accepted);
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
      if (!first) began = Clock::now();
      conn.beginRequest(began);
      if (!serveRequest(conn, *slot) || closing()) break;
      first = false;
      last = Clock::now();
    }
    {
      std::lock_guard lock(mu_);
      open_.erase(*slot);
    }
    net::Shutdown(sock);
    net::Close(sock);
  }

  // Reads one request and writes its answer; false when the connection ends.
  bool serveRequest(Connection& conn, std::uint64_t slot) {
    const auto raw = conn.readHead();
    // Until its header is complete the connection may be closed to make room; when that
    // happened, even with the header read from bytes received earlier, it ends.
    if (!raw || !busy(slot)) return false;
    http1::Head head = http1::ParseHead(*raw);
    const bool isHead = head.method == "HEAD";
    if (head.error != 0) {
      conn.doNotReuse();
      conn.write(encode(refusal(head.error), true, isHead));
      return false;
    }
    conn.headerDone();
    if (const std::string* expect = http1::Field(head, "Expect"); expect != nullptr && *expect == "100-continue") {
      if (!conn.write("HTTP/1.1 100 Continue\r\n\r\n")) return false;
    }

    HttpRequest r;
    r.method = head.method;
    r.target = head.target;
    r.path = head.path;
    r.port = port_;
    r.query = std::move(head.query);
    for (const auto& [name, value] : head.fields) r.headers.emplace(name, value);

    std::optional<HttpAnswer> answer;
    try {
      if (r.method == "POST" && r.path == "/translate") {
        answer = withBody(conn, head, r, wire::kTranslateBodyLimit, true);
      } else if (r.method == "POST" && r.path == "/clear") {
        answer = withBody(conn, head, r, wire::kClearBodyLimit, false);
      } else if (r.method == "POST" && r.path == "/hello") {
        answer = withBody(conn, head, r, wire::kHelloBodyLimit, false);
      } else {
        answer = withoutBody(conn, head, r);
      }
    } catch (...) {
      answer = refusal(500);
    }
    // Nothing to answer.
    if (!answer) return false;
    // A refused request ends its connection.
    if (answer->status >= 400) conn.doNotReuse();
    const bool ends = !conn.reusable() || http1::WantsClose(head) || closing();
    return conn.write(encode(*answer, ends, isHead)) && !ends;
  }

  // Every request but the three with a body: a body is never read.
  HttpAnswer withoutBody(Connection& conn, const http1::Head& head, HttpRequest& r) {
    // A body nobody reads would be taken for the next request.
    if (head.chunked || head.contentLength > 0) conn.doNotReuse();
    r.cancel = base::CancelToken().WithDeadline(conn.answerDeadline());
    return bridge_.ServeHTTP(r);
  }

  // "/translate", "/clear" and "/hello": the body is read up to the route's limit and one byte
  // more, so that a longer one is refused by the server. A chunked body whose framing is wrong is
  // refused. nullopt when the body broke off or came too late: nothing is answered.
  std::optional<HttpAnswer> withBody(Connection& conn, const http1::Head& head, HttpRequest& r,
                                     std::size_t limit, bool watch) {
    const std::size_t length = head.contentLength;
    const std::string* coding = http1::Field(head, "Content-Encoding");
    if (length > limit) {
      // Too long: the body stays unread and the connection ends after the answer.
      conn.doNotReuse();
      r.body.assign(limit + 1, ' ');
    } else if ((head.chunked || length > 0) && coding != nullptr && !base::EqualFoldASCII(*coding, "identity")) {
      // Compressed bodies are not read.
      return refusal(415);
    } else if (head.chunked) {
      const auto state = conn.readChunked(limit, r.body);
      if (!state) {
        conn.abort();
        return std::nullopt;
      }
      // A refusal ends the connection; so does a body that was not read to its end.
      if (*state == http1::ChunkedReader::State::Broken) return refusal(400);
      if (*state == http1::ChunkedReader::State::Over) conn.doNotReuse();
    } else if (length > 0 && !conn.readBody(length, r.body)) {
      conn.abort();
      return std::nullopt;
    }

    base::CancelToken root;
    r.cancel = root.WithDeadline(conn.answerDeadline());
    // Also when the server throws: the watch lets go of the request and its token ends.
    struct Watched {
      HangupWatch& hangups;
      std::uint64_t id;
      base::CancelToken& token;
      ~Watched() {
        if (id != 0) hangups.remove(id);
        token.Cancel();
      }
    } watched{watch_, watch ? watch_.add(conn.sock(), root, conn.answerDeadline()) : 0, root};
    return bridge_.ServeHTTP(r);
  }

  // The answer on the wire. ends: the connection ends after it.
  std::string encode(const HttpAnswer& answer, bool ends, bool head) const {
    http1::AnswerHead a;
    a.status = answer.status;
    a.fields.assign(answer.headers.begin(), answer.headers.end());
    if (ends) {
      a.fields.emplace_back("Connection", "close");
    } else {
      a.fields.emplace_back("Keep-Alive", keepAlive_);
    }
    if (head) a.fields.emplace_back("Accept-Ranges", "bytes");
    return http1::WriteAnswer(a, answer.body, head);
  }

  // Takes a slot for a new connection. When all are taken, the connection that has waited
  // longest without a complete request header is ended to make room; when every one has its
  // header, there is no slot.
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
  // The connection waits for its next request (and then its header) from since on; false when
  // its slot was taken.
  bool waiting(std::uint64_t id, Clock::time_point since) {
    std::lock_guard lock(mu_);
    auto it = open_.find(id);
    if (it == open_.end()) return false;
    it->second.waiting = true;
    it->second.since = since;
    return true;
  }
  // The request's header is complete; false when the slot was taken meanwhile.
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

  // A served connection.
  struct Slot {
    net::Socket sock;
    bool waiting = true;      // for its next (or first) request or the rest of its header
    Clock::time_point since;  // since when it waits
  };
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  browserbridge::Server& bridge_;
  const Limits limits_;
  std::string keepAlive_;  // the Keep-Alive hint of answers after which the connection stays
  net::Socket listener_ = kNoSocket;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::atomic<bool> acceptEnded_{false};
  std::list<Worker> workers_;  // of the accepting thread
  std::mutex mu_;
  std::map<std::uint64_t, Slot> open_;  // by slot number
  std::uint64_t slots_ = 0;
  bool closing_ = false;
  HangupWatch watch_;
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
