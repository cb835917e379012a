#pragma once

// The bridge's HTTP/1.x messages: reading a request head and a chunked body, and writing an
// answer. Only what the browser extension (and a local program speaking plain HTTP/1.1) needs:
// no compression, no ranges, no multipart. Pure functions over bytes; the transport in
// listen.cpp does the socket work. Internal to the browser bridge (the tests and the fuzz target
// use it too).

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere::browserbridge::http1 {

// The request line and the header fields together, with their line ends and the empty line.
inline constexpr std::size_t kHeadBytes = 64 * 1024;
// One request line, or one header field line, with its CR LF. A longer request line is answered
// with 414, a longer field line with 400.
inline constexpr std::size_t kLineBytes = 8192;

// Finds the end of a request head in bytes that arrive piece by piece. The head ends with the
// first empty line, or right after the first line that does not end with CR LF (the head is
// refused at once, and nothing after it is waited for).
class HeadScanner {
 public:
  static constexpr std::size_t kMore = 0;
  static constexpr std::size_t kTooLong = SIZE_MAX;
  // data holds everything received for this head so far (what an earlier call saw again, and
  // more). The length of the head once it is complete; kMore while it is not; kTooLong once more
  // than kHeadBytes arrived without its end.
  std::size_t Scan(std::string_view data);

 private:
  std::size_t pos_ = 0;        // how far data was looked at
  std::size_t lineStart_ = 0;  // where the line being looked at starts
};

struct Head {
  // 0 when the head was read; else the status of the refusal (400 or 414).
  int error = 0;
  // As sent; set as soon as the request line is split, so also on some refusals.
  std::string method;
  std::string target;                              // as on the request line
  std::string path;                                // percent-decoded, without query or fragment
  std::multimap<std::string, std::string> query;   // percent-decoded, '+' read as a space
  std::vector<std::pair<std::string, std::string>> fields;  // in the order received
  bool http10 = false;
  // How the body is framed: chunked, or by its length (0 when there is no Content-Length).
  bool chunked = false;
  std::size_t contentLength = 0;
};

// Reads a complete head (as found by HeadScanner). The request line is a method (a token), a
// target and "HTTP/1.1" or "HTTP/1.0", separated by spaces. A field line is a name (a token), a
// colon and a value; surrounding blanks of the value are dropped, and so is a field with an empty
// value. Refused with 400, whatever the method and target, so that no two readers can disagree on
// where the request ends:
//   - a field line that does not end with CR LF, starts with a blank (a continued line), has no
//     colon or anything but a token before it, or a CR or NUL in its value;
//   - a Transfer-Encoding other than one field "chunked", or one in an HTTP/1.0 request;
//   - a Transfer-Encoding together with a Content-Length;
//   - a Content-Length that is not a decimal number, or several that differ. The same number
//     repeated (in separate fields or a list) counts once.
Head ParseHead(std::string_view head);

// The first value of a field, names compared without regard to letter case; null when absent.
const std::string* Field(const Head& head, std::string_view name);

// Whether the connection ends after this request: "Connection: close", or HTTP/1.0 without
// "Connection: keep-alive".
bool WantsClose(const Head& head);

// Decodes %XX escapes; an escape that is not one is kept as it is. plus: '+' becomes a space.
std::string PercentDecode(std::string_view text, bool plus);

// A Content-Length value: its number, or SIZE_MAX when it is not a plain decimal number that
// fits.
std::size_t ContentLength(std::string_view value);

// Decodes a chunked body from bytes that arrive piece by piece, keeping at most limit + 1 bytes
// of it. A chunk-size line is hexadecimal digits, then chunk extensions only
// (*( OWS ";" OWS name [ OWS "=" OWS ( token / quoted-string ) ] ), which are ignored), then
// CR LF; anything else in it is Broken. Trailer fields are refused.
class ChunkedReader {
 public:
  enum class State { More, Done, Over, Broken };
  explicit ChunkedReader(std::size_t limit) : limit_(limit) {}
  // Takes bytes from data into body and says how many it used in used. Done: the body ended
  // (bytes after it were not used); Over: body holds limit + 1 bytes and the rest was not read;
  // Broken: the framing is wrong; More: more bytes are needed.
  State Feed(std::string_view data, std::string& body, std::size_t& used);

 private:
  enum class Step { Size, Data, DataEnd, Last };
  std::size_t limit_;
  Step step_ = Step::Size;
  std::string line_;
  std::size_t left_ = 0;  // of the current chunk, or of its CR LF
};

struct AnswerHead {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> fields;  // Content-Type among them
};

// The reason phrase of a status.
std::string_view Reason(int status);

// The answer on the wire: the status line, the fields sorted by name (letter case aside; equal
// names in the given order) with Content-Length added, the empty line and, unless for a HEAD
// request, the body. A field with CR or LF in its name or value is left out. When the body is
// not empty and no Content-Type is given, it is "text/plain".
std::string WriteAnswer(const AnswerHead& answer, std::string_view body, bool head);

}  // namespace quillmere::browserbridge::http1
