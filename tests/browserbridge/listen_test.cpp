#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "bridge_fixture.hpp"
#include "support/raw_socket.hpp"

namespace quillmere::browserbridge {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quillmere::testing::RawConnection;
using testing::BridgeTest;
using testing::Gate;
using testing::kKey;
using testing::kSite;

// Short limits, so that every deadline is reached within a test.
Limits Short() {
  Limits l;
  l.header = 300ms;
  l.request = 600ms;
  l.answer = 800ms;
  l.idle = 400ms;
  return l;
}

std::string HostLine(std::uint16_t port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

// A proven "/settings" request for a server that no fixture holds, in a session opened with it
// directly.
std::string SettingsRequestFor(Server& server, std::uint16_t port) {
  proof::ClientSession session = testing::OpenDirect(server, port);
  if (!session.Open()) return {};
  const std::string target = "/settings?origin=https://example.com";
  std::string request = "GET " + target + " HTTP/1.1\r\n" + HostLine(port);
  for (const auto& [name, value] : session.Sign("GET", target, "")) request += name + ": " + value + "\r\n";
  return request + "\r\n";
}

// An answer with the bridge's proof left out: it differs from one session to the next.
std::string WithoutProof(std::string answer) {
  for (auto at = answer.find("X-Quillmere-Mac: "); at != std::string::npos; at = answer.find("X-Quillmere-Mac: ")) {
    answer.erase(at, answer.find("\r\n", at) + 2 - at);
  }
  return answer;
}

class BridgeTransport : public BridgeTest {
 protected:
  BridgeTransport() : BridgeTest(Short()) {}

  // Elapsed time until the server closes a connection that sent only prefix and then trickles
  // one byte of filler every 50 ms.
  Clock::duration TrickleUntilClosed(const std::string& prefix) {
    RawConnection c(listener->Port());
    EXPECT_TRUE(c.Connected());
    const auto start = Clock::now();
    c.Send(prefix);
    while (Clock::now() - start < 5s) {
      if (!c.Send("a")) break;
      c.ReadAll(50ms);
      if (c.closed()) break;
    }
    return Clock::now() - start;
  }
};

TEST_F(BridgeTransport, KeepsConnectionsAliveAndClosesThemWhenIdle) {
  RawConnection c(listener->Port());
  // A preflight answer has no body, so the next answer on the connection starts cleanly.
  ASSERT_TRUE(
      c.Send("OPTIONS /translate HTTP/1.1\r\n" + HostLine() + "Origin: " + testing::kExtension + "\r\n\r\n"));
  auto preflight = c.ReadUntil("\r\n\r\n", 2s);
  EXPECT_TRUE(preflight.starts_with("HTTP/1.1 204")) << preflight;
  ASSERT_TRUE(c.Send(SettingsRequest(listener->Port())));
  auto one = c.ReadUntil("\"delay_ms\":700}\n", 2s);
  EXPECT_TRUE(one.starts_with("HTTP/1.1 200")) << one;
  EXPECT_NE(one.find("HTTP/1.1 200"), std::string::npos) << one;
  // The hint tells the idle limit, and the connection takes more requests than cpp-httplib's
  // own default of five.
  EXPECT_NE(one.find("Keep-Alive: timeout=1, max=1000\r\n"), std::string::npos) << one;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(c.Send(SettingsRequest(listener->Port())));
    auto next = c.ReadUntil("\"delay_ms\":700}\n", 2s);
    EXPECT_NE(next.find("HTTP/1.1 200"), std::string::npos) << i << ": " << next;
  }
  // Nothing more: the idle limit ends the connection.
  const auto start = Clock::now();
  c.ReadAll(3s);
  EXPECT_TRUE(c.closed());
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(BridgeTransport, EndsSendersThatOverrunTheHeaderOrRequestLimit) {
  // A header line that grows a byte at a time never completes the header.
  EXPECT_LT(TrickleUntilClosed("GET /settings HTTP/1.1\r\n" + HostLine() + "X-Slow: "), 2s);
  // A connection that says nothing at all.
  {
    RawConnection silent(listener->Port());
    const auto start = Clock::now();
    silent.ReadAll(3s);
    EXPECT_TRUE(silent.closed());
    EXPECT_LT(Clock::now() - start, 2s);
  }
  // A body that trickles in never completes the request; no answer is sent.
  {
    RawConnection c(listener->Port());
    const auto start = Clock::now();
    c.Send("POST /translate HTTP/1.1\r\n" + HostLine() + ProofLines("POST", "/translate") +
           "Content-Length: 1000\r\n\r\n{");
    std::string seen;
    while (Clock::now() - start < 5s && !c.closed()) {
      c.Send(" ");
      seen += c.ReadAll(50ms);
    }
    EXPECT_TRUE(c.closed());
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(seen, "");
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(starts, 0);
}

TEST_F(BridgeTransport, RefusesOversizedInputWithoutReadingIt) {
  // A declared body far above the limit is refused at once; its bytes are never read.
  {
    RawConnection c(listener->Port());
    c.Send("POST /translate HTTP/1.1\r\n" + HostLine() + ProofLines("POST", "/translate") +
           "Content-Length: 1000000000\r\n\r\n");
    auto answer = c.ReadAll(2s);
    EXPECT_NE(answer.find("HTTP/1.1 400"), std::string::npos) << answer;
    EXPECT_NE(answer.find("invalid input\n"), std::string::npos);
    EXPECT_TRUE(c.closed()) << "the unread body ends the connection";
  }
  // A chunked body is read up to the limit and no further.
  {
    std::string chunked = "POST /clear HTTP/1.1\r\n" + HostLine() + ProofLines("POST", "/clear") +
                          "Transfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 20; ++i) chunked += "100\r\n" + std::string(256, 'x') + "\r\n";
    RawConnection c(listener->Port());
    c.Send(chunked);
    auto answer = c.ReadAll(2s);
    EXPECT_NE(answer.find("HTTP/1.1 400"), std::string::npos) << answer;
    EXPECT_NE(answer.find("invalid clear\n"), std::string::npos);
  }
  // A header above 64 KiB ends the connection.
  {
    RawConnection c(listener->Port());
    c.Send("GET /settings HTTP/1.1\r\n");
    for (int i = 0; i < 80; ++i)
      c.Send("X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n");
    auto answer = c.ReadAll(2s);
    EXPECT_TRUE(c.closed());
    EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos);
  }
  // Something that is not HTTP gets a plain refusal.
  {
    RawConnection c(listener->Port());
    c.Send("HELLO\r\n\r\n");
    auto answer = c.ReadAll(2s);
    EXPECT_NE(answer.find("HTTP/1.1 400"), std::string::npos) << answer;
    EXPECT_NE(answer.find("text/plain; charset=utf-8"), std::string::npos);
  }
}

TEST_F(BridgeTransport, ReadsAChunkedTranslateBody) {
  const std::string body = BridgeTest::TranslateBody().dump();
  const std::string half1 = body.substr(0, body.size() / 2);
  const std::string half2 = body.substr(body.size() / 2);
  auto hex = [](std::size_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zx", n);
    return std::string(buf);
  };
  RawConnection c(listener->Port());
  c.Send("POST /translate HTTP/1.1\r\n" + HostLine() + ProofLines("POST", "/translate", body) +
         "Transfer-Encoding: chunked\r\n\r\n" + hex(half1.size()) + "\r\n" + half1 + "\r\n" +
         hex(half2.size()) + "\r\n" + half2 + "\r\n0\r\n\r\n");
  auto answer = c.ReadUntil("[Hello]\"}\n", 2s);
  EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
}

// Requests sent back to back in one piece: each body is taken exactly, so the next request
// starts where it ends, and the answers come in order, byte for byte as the extension reads them.
TEST_F(BridgeTransport, AnswersPipelinedRequestsInOrder) {
  const std::string clear = R"({"client":"c2","revision":1})";  // 4 + 0x18 bytes
  RawConnection c(listener->Port());
  const std::string settings = "/settings?origin=https%3A%2F%2Fexample.com";
  const std::string command = "/command?id=r1&adopt=1";
  ASSERT_TRUE(c.Send(TranslateRequest(listener->Port(), BridgeTest::TranslateBody().dump()) +
                     "POST /clear HTTP/1.1\r\n" + HostLine() + ProofLines("POST", "/clear", clear) +
                     "Transfer-Encoding: chunked\r\n\r\n4\r\n" + clear.substr(0, 4) + "\r\n18\r\n" +
                     clear.substr(4) + "\r\n0\r\n\r\n" + "GET " + settings + " HTTP/1.1\r\n" + HostLine() +
                     ProofLines("GET", settings) + "Expect: 100-continue\r\n\r\n" + "GET " + command +
                     " HTTP/1.1\r\n" + HostLine() + ProofLines("GET", command) + "\r\n"));
  const std::string kept = "Cache-Control: no-store\r\nContent-Length: ";
  const std::string json = "\r\nContent-Type: application/json\r\nKeep-Alive: timeout=1, max=1000\r\n\r\n";
  EXPECT_EQ(WithoutProof(c.ReadUntil("\"replace\":true}\n", 2s)),
            "HTTP/1.1 200 OK\r\n" + kept + "29" + json + "{\"id\":\"r1\",\"text\":\"[Hello]\"}\n" +
                "HTTP/1.1 200 OK\r\n" + kept + "10" + json + "{\"id\":\"\"}\n" +
                "HTTP/1.1 100 Continue\r\n\r\n" +
                "HTTP/1.1 200 OK\r\n" + kept + "44" + json + "{\"version\":8,\"enabled\":true,\"delay_ms\":700}\n" +
                "HTTP/1.1 200 OK\r\n" + kept + "44" + json +
                "{\"id\":\"r1\",\"text\":\"[Hello]\",\"replace\":true}\n")
      << "the answers in order, each with its proof";
}

// What the transport refuses itself gets a plain text answer like the server's, and ends the
// connection; a HEAD request gets the head of its answer only.
TEST_F(BridgeTransport, RefusesWhatIsNotPlainHttp1) {
  struct Case {
    std::string name;
    std::string request;
    std::string status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"another version", "GET /settings HTTP/2.0\r\n" + HostLine() + "\r\n", "400 Bad Request",
       "400 bad request\n"},
      {"request line over 8 KiB", "GET /" + std::string(8200, 'a') + " HTTP/1.1\r\n" + HostLine() + "\r\n",
       "414 URI Too Long", "414 request target too long\n"},
      {"compressed body",
       "POST /translate HTTP/1.1\r\n" + HostLine() + ProofLines("POST", "/translate", "{}") +
           "Content-Encoding: gzip\r\nContent-Length: 2\r\n\r\n{}",
       "415 Unsupported Media Type", "415 unsupported content encoding\n"},
      {"HEAD", "HEAD /nothing HTTP/1.1\r\n" + HostLine() + ProofLines("HEAD", "/nothing") + "\r\n", "404 Not Found", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(listener->Port());
    ASSERT_TRUE(conn.Send(c.request));
    const std::string answer = conn.ReadAll(2s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status + "\r\n")) << answer;
    EXPECT_NE(answer.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    const auto end = answer.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << answer;
    EXPECT_EQ(answer.substr(end + 4), c.body);
    EXPECT_TRUE(conn.closed());
  }
}

// A request whose framing or field lines one reader could take differently from another is
// refused whatever its route, and its connection ends: a request sent after it, which might be
// a part of its body, is never answered.
TEST_F(BridgeTransport, RefusesAmbiguousFramingAndServesNothingAfterIt) {
  const std::string clear = R"({"client":"c2","revision":1})";  // 0x1c bytes
  const std::string chunkedClear = "1c\r\n" + clear + "\r\n0\r\n\r\n";
  // Each proven as the extension proves it, so that only the framing can refuse it.
  auto post = [&](const std::string& fields, const std::string& body) {
    return "POST /clear HTTP/1.1\r\n" + HostLine() + ProofLines("POST", "/clear", clear) + fields + "\r\n" + body;
  };
  auto get = [&](const std::string& fields, const std::string& body) {
    const std::string target = "/settings?origin=https://example.com";
    return "GET " + target + " HTTP/1.1\r\n" + HostLine() + ProofLines("GET", target) + fields + "\r\n" + body;
  };
  struct Case {
    std::string name;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"chunked and a length", post("Transfer-Encoding: chunked\r\nContent-Length: 28\r\n", chunkedClear)},
      {"chunked and a length on a GET", get("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n")},
      {"two lengths", post("Content-Length: 28\r\nContent-Length: 29\r\n", clear + " ")},
      {"a list of two lengths", post("Content-Length: 28, 29\r\n", clear + " ")},
      {"a blank before a colon", get("Content-Length : 5\r\n", "hello")},
      {"a continuation line", get("X-Note: a\r\n b\r\n", "")},
      {"junk after a chunk size", post("Transfer-Encoding: chunked\r\n", "1c junk\r\n" + clear + "\r\n0\r\n\r\n")},
      {"a field line ended by a bare LF", get("X-Note: a\n", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(listener->Port());
    ASSERT_TRUE(conn.Send(c.request + SettingsRequest(listener->Port())));
    const std::string answer = conn.ReadAll(5s);
    EXPECT_TRUE(conn.closed()) << "the server ended the connection";
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n400 bad request\n")) << "one answer and nothing after it: " << answer;
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(settingsCalls, 0);
  EXPECT_EQ(clears, 0);
}

TEST_F(BridgeTransport, CancelsTheTranslationWhenTheClientHangsUp) {
  std::promise<void> cancelled;
  SetTranslator([&](const base::CancelToken& token,
                    const std::string& text) -> std::expected<std::string, translate::Error> {
    auto reg = token.OnCancel([&] { cancelled.set_value(); });
    while (!token.Done()) std::this_thread::sleep_for(1ms);
    return text;
  });
  RawConnection c(listener->Port());
  c.Send(TranslateRequest(listener->Port(), BridgeTest::TranslateBody().dump()));
  std::this_thread::sleep_for(100ms);
  c.Close();
  EXPECT_EQ(cancelled.get_future().wait_for(400ms), std::future_status::ready)
      << "well before the answer limit";
}

TEST_F(BridgeTransport, AnswerLimitEndsTheTranslation) {
  SetTranslator([&](const base::CancelToken& token,
                    const std::string& text) -> std::expected<std::string, translate::Error> {
    while (!token.Done()) std::this_thread::sleep_for(1ms);
    return text;
  });
  auto res = Translate(BridgeTest::TranslateBody());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 409);
  EXPECT_EQ(res->body, "stale request\n");
}

TEST_F(BridgeTransport, CloseDropsConnectionsAndWaitsForTheirThreads) {
  Gate gate;
  SetTranslator([&](const base::CancelToken& token,
                    const std::string& text) -> std::expected<std::string, translate::Error> {
    gate.Pass(token);
    return text;
  });
  RawConnection idle(listener->Port());
  idle.Send(SettingsRequest(listener->Port()));
  idle.ReadUntil("}\n", 2s);
  auto pending = std::async(std::launch::async, [&] { return Translate(BridgeTest::TranslateBody()); });
  ASSERT_TRUE(gate.Arrived(1));
  const auto start = Clock::now();
  listener->Close();
  listener->Close();
  EXPECT_LT(Clock::now() - start, 2s) << "no limit has to run out";
  idle.ReadAll(1s);
  EXPECT_TRUE(idle.closed());
  EXPECT_FALSE(pending.get()) << "the open request was dropped";
  RawConnection after(listener->Port());
  EXPECT_FALSE(after.Connected());
}

TEST(BridgeListen, ReportsAPortInUseWithTheSystemText) {
  Server server{kKey};
  auto first = Listen(server, "127.0.0.1", 0);
  ASSERT_TRUE(first) << first.error();
  auto second = Listen(server, "127.0.0.1", (*first)->Port());
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("Address already in use"), std::string::npos) << second.error();
  auto bad = Listen(server, "256.1.1.1", 0);
  EXPECT_FALSE(bad);
}

// Many hostile connections at once: wrong keys, oversized bodies and slow senders. Afterwards it still
// answers at once and has not grown.
TEST_F(BridgeTransport, StaysResponsiveAndBoundedUnderHostileLoad) {
  auto settle = [&] {
    auto res = Get("/settings?origin=" + kSite);
    return res && res->status == 200;
  };
  ASSERT_TRUE(settle());
  std::size_t before = 0;

  for (int round = 0; round < 4; ++round) {
    // The first round warms up what stays allocated (thread stacks, allocator arenas).
    if (round == 1) before = quillmere::testing::ResidentBytes();
    // Slow senders that hold connections until the header limit ends them.
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 32; ++i) {
      slow.push_back(std::make_unique<RawConnection>(listener->Port()));
      slow.back()->Send("GET /settings HTTP/1.1\r\nX-Slow: ");
    }
    std::vector<std::thread> workers;
    std::atomic<int> refused{0};
    for (int t = 0; t < 8; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          httplib::Client c("127.0.0.1", listener->Port());
          c.set_read_timeout(3s);
          auto send = [&]() {
            switch ((t + i) % 3) {
              case 0:
                return c.Get("/settings?origin=https://example.com", {{"X-Quillmere-Session", "wrong"}});
              case 1:
                return c.Post("/translate", std::string(200000, '{'), "application/json");
              default:
                return c.Post("/clear", std::string(5000, '['), "application/json");
            }
          };
          if (auto res = send(); res && res->status >= 400 && res->status < 500) ++refused;
        }
      });
    }
    for (int i = 0; i < 10; ++i) {
      for (auto& s : slow) s->Send("x");
      std::this_thread::sleep_for(20ms);
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(refused.load(), 160) << "every hostile request gets its refusal";
  }

  // Once the header limit has ended the idle connections, the server answers at once again.
  std::this_thread::sleep_for(Short().header + 200ms);
  const auto start = Clock::now();
  EXPECT_TRUE(settle());
  EXPECT_LT(Clock::now() - start, 500ms);
  const std::size_t after = quillmere::testing::ResidentBytes();
  RecordProperty("resident_before", std::to_string(before));
  RecordProperty("resident_after", std::to_string(after));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers hold freed memory back on purpose; the figure means nothing there.
  (void)after;
#else
  EXPECT_LT(after, before + 32u * 1024 * 1024) << before << " -> " << after;
#endif
}

// The real limits: an idle kept-alive connection would wait 30 s, so nothing here ends because
// a limit ran out.
class BridgeSlots : public BridgeTest {
 protected:
  // Opens a connection, sends request and reads the answer's head.
  std::unique_ptr<RawConnection> Answered(const std::string& request, std::string& head) {
    auto c = std::make_unique<RawConnection>(listener->Port());
    EXPECT_TRUE(c->Send(request));
    head = c->ReadUntil("\r\n\r\n", 5s);
    return c;
  }
};

TEST_F(BridgeSlots, EveryRefusalEndsTheConnection) {
  const std::string host = HostLine();
  struct Case {
    std::string name;
    std::string request;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"no key", "GET /settings?origin=https://example.com HTTP/1.1\r\n" + host + "\r\n", "401"},
      {"preflight from a web page",
       "OPTIONS /translate HTTP/1.1\r\n" + host + "Origin: https://example.com\r\n\r\n", "403"},
      {"another site's host name",
       "GET /settings?origin=https://example.com HTTP/1.1\r\nHost: example.com\r\n" +
           ProofLines("GET", "/settings?origin=https://example.com") + "\r\n",
       "403"},
      {"unknown path", "GET /nothing HTTP/1.1\r\n" + host + ProofLines("GET", "/nothing") + "\r\n", "404"},
      {"invalid site", "GET /settings?origin=x HTTP/1.1\r\n" + host + ProofLines("GET", "/settings?origin=x") + "\r\n",
       "400"},
      {"invalid input",
       "POST /translate HTTP/1.1\r\n" + host + ProofLines("POST", "/translate", "{}") + "Content-Length: 2\r\n\r\n{}",
       "400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(listener->Port());
    ASSERT_TRUE(conn.Send(c.request));
    const std::string answer = conn.ReadAll(5s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status + " ")) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("Keep-Alive:"), std::string::npos) << answer;
    EXPECT_TRUE(conn.closed()) << "the server ended the connection";
  }
  // An answer that is not a refusal keeps the connection.
  RawConnection kept(listener->Port());
  ASSERT_TRUE(kept.Send(SettingsRequest(listener->Port())));
  EXPECT_TRUE(kept.ReadUntil("}\n", 5s).starts_with("HTTP/1.1 200"));
  ASSERT_TRUE(kept.Send(SettingsRequest(listener->Port())));
  EXPECT_TRUE(kept.ReadUntil("}\n", 5s).starts_with("HTTP/1.1 200"));
}

// Connections without the key fill every slot; the extension must still get its answer.
TEST_F(BridgeSlots, IdleConnectionsCannotLockTheExtensionOut) {
  struct Case {
    std::string name;
    std::string request;  // what each of the crowd sends once
    std::string status;
    bool keptAlive;
  };
  const std::vector<Case> cases = {
      {"keyless requests", "GET /settings?origin=https://example.com HTTP/1.1\r\n" + HostLine() + "\r\n",
       "401", false},
      {"preflights, which need no key",
       "OPTIONS /settings HTTP/1.1\r\n" + HostLine() + "Origin: " + testing::kExtension + "\r\n\r\n", "204",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<RawConnection>> crowd;
    for (int i = 0; i < 64; ++i) {
      std::string head;
      crowd.push_back(Answered(c.request, head));
      ASSERT_TRUE(head.starts_with("HTTP/1.1 " + c.status + " ")) << i << ": " << head;
    }
    std::string head;
    auto extension = Answered(SettingsRequest(listener->Port()), head);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
    if (c.keptAlive) {
      // One waiting connection made room (the one idle the longest, unless its thread had not
      // yet gone back to waiting); the others are still served.
      RawConnection* gone = nullptr;
      for (auto end = std::chrono::steady_clock::now() + 5s; !gone && std::chrono::steady_clock::now() < end;) {
        for (auto& member : crowd) {
          member->ReadAll(5ms);
          if (member->closed()) {
            gone = member.get();
            break;
          }
        }
      }
      ASSERT_NE(gone, nullptr) << "no connection made room";
      RawConnection& other = crowd.back().get() != gone ? *crowd.back() : *crowd.front();
      ASSERT_TRUE(other.Send(c.request));
      EXPECT_TRUE(other.ReadUntil("\r\n\r\n", 5s).starts_with("HTTP/1.1 204 "));
    }
  }
}

// Connections that send the first byte of a request and stall make room like idle ones, however
// fast they are renewed: every request of the extension gets through, and a request whose header
// is complete (here a translation being held) keeps its connection.
TEST_F(BridgeSlots, StalledHeadersCannotLockTheExtensionOut) {
  Gate gate;
  SetTranslator([&](const base::CancelToken& token,
                    const std::string& text) -> std::expected<std::string, translate::Error> {
    gate.Pass(token);
    return text;
  });
  // Proven here, before the other thread sends it: the fixture's session is this thread's.
  const std::string body = BridgeTest::TranslateBody().dump();
  const httplib::Headers proven = Signed("POST", "/translate", body);
  auto held = std::async(std::launch::async,
                         [&] { return Client().Post("/translate", proven, body, "application/json"); });
  ASSERT_TRUE(gate.Arrived(1));

  auto stall = [&] {
    auto c = std::make_unique<RawConnection>(listener->Port());
    c->Send("G");
    return c;
  };
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 64; ++i) stalled.push_back(stall());
  std::atomic<bool> stop{false};
  std::thread renewer([&] {
    while (!stop.load()) {
      for (auto& c : stalled) {
        c->ReadAll(1ms);
        if (c->closed()) c = stall();
      }
    }
  });
  int served = 0;
  for (int i = 0; i < 20; ++i) {
    auto res = Get("/settings?origin=" + kSite);
    if (res && res->status == 200) ++served;
  }
  stop.store(true);
  renewer.join();
  EXPECT_EQ(served, 20);

  gate.Open();
  auto answer = held.get();
  ASSERT_TRUE(answer) << "the request being answered kept its connection";
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "{\"id\":\"r1\",\"text\":\"Hello\"}\n");
}

TEST(BridgeListen, ServesAtMost64ConnectionsAtOnce) {
  Server server{kKey};
  server.Settings = [](const std::string&) { return Settings{1, true, 700}; };
  auto listening = Listen(server, "127.0.0.1", 0);  // a header limit of 3 s keeps the served ones open
  ASSERT_TRUE(listening) << listening.error();
  auto& listener = *listening;
  std::vector<std::unique_ptr<RawConnection>> crowd;
  for (int i = 0; i < 100; ++i) crowd.push_back(std::make_unique<RawConnection>(listener->Port()));
  // None of them sends a thing, so each one beyond the bound closes the one that has waited
  // longest: 36 of them end, however long a busy machine takes to accept them all.
  int closed = 0;
  for (auto end = std::chrono::steady_clock::now() + 20s; closed < 36 && std::chrono::steady_clock::now() < end;) {
    for (auto& c : crowd) {
      if (!c->closed()) c->ReadAll(1ms);
    }
    closed = static_cast<int>(
        std::count_if(crowd.begin(), crowd.end(), [](const auto& c) { return c->closed(); }));
  }
  EXPECT_EQ(closed, 36);
  // The served ones still get their answer.
  for (auto& c : crowd) {
    if (c->closed()) continue;
    ASSERT_TRUE(c->Send(SettingsRequestFor(server, listener->Port())));
    EXPECT_TRUE(c->ReadUntil("}\n", 2s).starts_with("HTTP/1.1 200"));
    break;
  }
  crowd.clear();
  // With the crowd gone there is room again, as soon as the threads have noticed.
  bool served = false;
  for (int attempt = 0; attempt < 40 && !served; ++attempt) {
    RawConnection after(listener->Port());
    served = after.Send(SettingsRequestFor(server, listener->Port())) && after.ReadUntil("}\n", 2s).starts_with("HTTP/1.1 200");
    if (!served) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served);
}

}  // namespace
}  // namespace quillmere::browserbridge
