#include "browserbridge/http1.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere::browserbridge::http1 {
namespace {

using namespace std::string_literals;

TEST(BridgeHttp1, ReadsTargetQueryAndFieldsOfAHead) {
  const Head h = ParseHead(
      "GET  /s%65ttings?origin=https%3A%2F%2Fexample.com&id=a+b&&id=c&=x&flag#frag  HTTP/1.1\r\n"
      "Host:\t127.0.0.1:1 \r\n"
      "Empty:   \r\n"
      "X-A: a%20b\r\n"
      "x-a: second\r\n"
      "\r\n");
  ASSERT_EQ(h.error, 0);
  EXPECT_EQ(h.method, "GET");
  EXPECT_EQ(h.path, "/settings");
  const std::multimap<std::string, std::string> query = {
      {"origin", "https://example.com"}, {"id", "a b"}, {"id", "c"}, {"flag", ""}};
  EXPECT_EQ(h.query, query);
  // A field with an empty value is left out; values are taken as they are.
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"Host", "127.0.0.1:1"}, {"X-A", "a%20b"}, {"x-a", "second"}};
  EXPECT_EQ(h.fields, fields);
  ASSERT_NE(Field(h, "x-A"), nullptr);
  EXPECT_EQ(*Field(h, "x-A"), "a%20b");
  EXPECT_EQ(Field(h, "Empty"), nullptr);
  EXPECT_FALSE(h.chunked);
  EXPECT_EQ(h.contentLength, 0u);
}

// A field line or a body length that one reader could take differently from another is refused,
// so that no request can hide inside another one.
TEST(BridgeHttp1, RefusesMalformedFieldLinesAndAmbiguousFraming) {
  struct Case {
    std::string name;
    std::string fields;  // between the request line and the empty line
    int error;
    bool chunked = false;
    std::size_t length = 0;
  };
  const std::vector<Case> cases = {
      {"chunked and a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400},
      {"a length and chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", 400},
      {"two lengths", "Content-Length: 5\r\nContent-Length: 6\r\n", 400},
      {"a list of two lengths", "Content-Length: 5, 6\r\n", 400},
      {"the same length twice", "Content-Length: 5\r\ncontent-length: 5\r\n", 0, false, 5},
      {"a list of the same length", "Content-Length: 5 ,5\r\n", 0, false, 5},
      {"a list with an empty element", "Content-Length: 5,\r\n", 400},
      {"an empty length", "Content-Length:\r\n", 400},
      {"a signed length", "Content-Length: +5\r\n", 400},
      {"a hexadecimal length", "Content-Length: 0x5\r\n", 400},
      {"a length that does not fit", "Content-Length: 99999999999999999999999\r\n", 400},
      {"chunked", "Transfer-Encoding: Chunked\r\n", 0, true},
      {"chunked after another coding", "Transfer-Encoding: gzip, chunked\r\n", 400},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
      {"another coding", "Transfer-Encoding: identity\r\n", 400},
      {"a blank before the colon", "Content-Length : 5\r\n", 400},
      {"a tab before the colon", "Host\t: x\r\n", 400},
      {"a continuation line", "X-A: a\r\n b\r\n", 400},
      {"a blank before the first field", " Host: x\r\n", 400},
      {"a field line ended by a bare LF", "X-A: a\nHost: x\r\n", 400},
      {"a line without a colon", "NoColon\r\n", 400},
      {"an empty name", ": x\r\n", 400},
      {"a CR inside a value", "X-A: a\rb\r\n", 400},
      {"a NUL inside a value", "X-A: a\0b\r\n"s, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Head h = ParseHead("POST /clear HTTP/1.1\r\n" + c.fields + "\r\n");
    EXPECT_EQ(h.error, c.error);
    if (c.error != 0) continue;
    EXPECT_EQ(h.chunked, c.chunked);
    EXPECT_EQ(h.contentLength, c.length);
  }
  // HTTP/1.0 has no chunked bodies.
  EXPECT_EQ(ParseHead("POST /clear HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n").error, 400);
}

TEST(BridgeHttp1, RefusesMalformedRequestLines) {
  struct Case {
    std::string head;
    int error;
    std::string method;  // as far as it was read
  };
  const std::string field = "X: " + std::string(kLineBytes - 5, 'f') + "\r\n";
  const std::vector<Case> cases = {
      {"HELLO\r\n\r\n", 400, "HELLO"},
      {"\r\nGET / HTTP/1.1\r\n\r\n", 400, ""},
      {"GET / HTTP/1.1\n\n", 400, ""},
      {"GET /a\0b HTTP/1.1\r\n\r\n"s, 400, ""},
      {"GET\t/ HTTP/1.1\r\n\r\n", 400, "GET\t/"},
      {"G@T / HTTP/1.1\r\n\r\n", 400, "G@T"},
      {"HEAD / HTTP/2.0\r\n\r\n", 400, "HEAD"},
      {"GET / http/1.1\r\n\r\n", 400, "GET"},
      {"GET / HTTP/1.1 x\r\n\r\n", 400, "GET"},
      {"GET /a?b?c HTTP/1.1\r\n\r\n", 400, "GET"},
      {"GET /" + std::string(kLineBytes - 16, 'a') + " HTTP/1.1\r\n\r\n", 0, "GET"},
      {"GET /" + std::string(kLineBytes - 15, 'a') + " HTTP/1.1\r\n\r\n", 414, ""},
      {"GET / HTTP/1.1\r\n" + field + "\r\n", 0, "GET"},
      {"GET / HTTP/1.1\r\nX" + field + "\r\n", 400, "GET"},
      // Any token is a method; the server answers the ones it does not know.
      {"PROPFIND / HTTP/1.0\r\n\r\n", 0, "PROPFIND"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head.substr(0, 40));
    const Head h = ParseHead(c.head);
    EXPECT_EQ(h.error, c.error);
    EXPECT_EQ(h.method, c.method);
  }
}

TEST(BridgeHttp1, ConnectionOptionsAndVersionDecideWhetherTheConnectionEnds) {
  struct Case {
    std::string version;
    std::string connection;
    bool close;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1", "", false},
      {"HTTP/1.1", "close", true},
      {"HTTP/1.1", "Keep-Alive, Close", true},
      {"HTTP/1.0", "", true},
      {"HTTP/1.0", "keep-alive", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " " + c.connection);
    const Head h = ParseHead("GET / " + c.version + "\r\nConnection: " + c.connection + "\r\n\r\n");
    ASSERT_EQ(h.error, 0);
    EXPECT_EQ(WantsClose(h), c.close);
  }
}

// The head's end is found whether the bytes come at once or one at a time, and no further.
TEST(BridgeHttp1, ScannerFindsTheEndOfAHeadAcrossPieces) {
  struct Case {
    std::string bytes;
    std::size_t length;  // of the head
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nA: b\r\n\r\nGET / HTTP/1.1\r\n\r\n", 24},
      // A line ended by a bare LF ends it (it is refused), and nothing after it is waited for.
      {"GET / HTTP/1.1\r\nA: b\nB: c\r\n\r\n", 21},
      {"GET / HTTP/1.1\nA: b\r\n\r\n", 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    HeadScanner whole;
    EXPECT_EQ(whole.Scan(c.bytes), c.length);
    HeadScanner trickled;
    std::size_t found = HeadScanner::kMore;
    std::size_t fed = 0;
    while (found == HeadScanner::kMore && fed < c.bytes.size()) {
      found = trickled.Scan(std::string_view(c.bytes).substr(0, ++fed));
    }
    EXPECT_EQ(found, c.length);
    EXPECT_EQ(fed, c.length);
  }
  // The limit counts the whole head, with the empty line.
  const std::string line = "GET / HTTP/1.1\r\n";
  const std::string filler = "X: " + std::string(kHeadBytes - line.size() - 7, 'f') + "\r\n";
  HeadScanner atLimit;
  EXPECT_EQ(atLimit.Scan(line + filler + "\r\n"), kHeadBytes);
  HeadScanner over;
  EXPECT_EQ(over.Scan(line + filler + "\r"), HeadScanner::kMore);
  EXPECT_EQ(over.Scan(line + filler + "\r\r\n"), HeadScanner::kTooLong);
}

TEST(BridgeHttp1, ChunkedReaderDecodesAcrossPiecesAndStopsAtTheEnd) {
  using State = ChunkedReader::State;
  struct Case {
    std::string name;
    std::string bytes;
    std::size_t limit;
    State state;
    std::string body;
    std::string rest;  // left unused after the end
  };
  const std::vector<Case> cases = {
      {"two chunks, an extension, then the next request", "5\r\nhello\r\n6;x=1\r\n world\r\n0\r\n\r\nGET", 64,
       State::Done, "hello world", "GET"},
      {"upper-case hex digits", "A\r\n0123456789\r\n0\r\n\r\n", 64, State::Done, "0123456789", ""},
      {"not yet complete", "5\r\nhel", 64, State::More, "hel", ""},
      {"size not hex", "zz\r\nhello\r\n0\r\n\r\n", 64, State::Broken, "", ""},
      {"size too large", "fffffffffffffffffffff\r\n", 64, State::Broken, "", ""},
      {"size line without end", std::string(2000, '0') + "5", 64, State::Broken, "", ""},
      {"data longer than its size", "5\r\nhelloXX\r\n0\r\n\r\n", 64, State::Broken, "hello", ""},
      {"trailer field", "5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n", 64, State::Broken, "hello", ""},
      {"over the limit", "5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n", 8, State::Over, "helloworl", ""},
      {"extensions with blanks and a quoted value",
       "5 ;a = b\t; q=\"x\\\"; y\";c\r\nhello\r\n00;end\r\n\r\n", 64, State::Done, "hello", ""},
      {"junk after the size", "5 junk\r\nhello\r\n0\r\n\r\n", 64, State::Broken, "", ""},
      {"a letter after the size", "5x\r\nhello\r\n0\r\n\r\n", 64, State::Broken, "", ""},
      {"a blank after the size and no extension", "5 \r\nhello\r\n0\r\n\r\n", 64, State::Broken, "", ""},
      {"a blank before the size", " 5\r\nhello\r\n0\r\n\r\n", 64, State::Broken, "", ""},
      {"a size in C notation", "0x5\r\nhello\r\n0\r\n\r\n", 64, State::Broken, "", ""},
      {"an extension without a name", "5;=1\r\nhello\r\n0\r\n\r\n", 64, State::Broken, "", ""},
      {"an extension with an empty value", "5;a=\r\nhello\r\n0\r\n\r\n", 64, State::Broken, "", ""},
      {"an unterminated quoted value", "5;a=\"b\r\nhello\r\n0\r\n\r\n", 64, State::Broken, "", ""},
      {"junk after the last chunk's size", "5\r\nhello\r\n0 x\r\n\r\n", 64, State::Broken, "hello", ""},
      {"a size line ended by a bare LF", "5\nhello\r\n0\r\n\r\n", 64, State::Broken, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkedReader whole(c.limit);
    std::string body;
    std::size_t used = 0;
    EXPECT_EQ(whole.Feed(c.bytes, body, used), c.state);
    EXPECT_EQ(body, c.body);
    if (c.state == State::Done) {
      EXPECT_EQ(c.bytes.substr(used), c.rest);
    }

    ChunkedReader trickled(c.limit);
    body.clear();
    State state = State::More;
    std::size_t total = 0;
    for (std::size_t i = 0; i < c.bytes.size() && state == State::More; ++i) {
      state = trickled.Feed(std::string_view(c.bytes).substr(i, 1), body, used);
      total += used;
    }
    EXPECT_EQ(state, c.state);
    EXPECT_EQ(body, c.body);
    if (c.state == State::Done) {
      EXPECT_EQ(c.bytes.substr(total), c.rest);
    }
  }
}

TEST(BridgeHttp1, WritesFieldsSortedWithTheLengthAndDropsLineBreaks) {
  AnswerHead a;
  a.status = 403;
  a.fields = {{"X-B", "1"},
              {"content-type", "text/plain"},
              {"Vary", "Origin"},
              {"X-Bad", "a\r\nSet-Cookie: x"},
              {"Access-Control-Allow-Origin", "o"}};
  const std::string head =
      "HTTP/1.1 403 Forbidden\r\n"
      "Access-Control-Allow-Origin: o\r\n"
      "Content-Length: 3\r\n"
      "content-type: text/plain\r\n"
      "Vary: Origin\r\n"
      "X-B: 1\r\n"
      "\r\n";
  EXPECT_EQ(WriteAnswer(a, "no\n", false), head + "no\n");
  EXPECT_EQ(WriteAnswer(a, "no\n", true), head) << "an answer to HEAD has no body";
  EXPECT_EQ(WriteAnswer(AnswerHead{}, "x", false),
            "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Type: text/plain\r\n\r\nx");
}

}  // namespace
}  // namespace quillmere::browserbridge::http1
