#include "browserbridge/http1.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/text.hpp"

namespace quillmere::browserbridge::http1 {
namespace {

using namespace std::string_view_literals;

// Longest chunk-size line (with its extensions) or line after the last chunk that is read.
constexpr std::size_t kChunkLineBytes = 1024;

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The pieces of s between separators, blanks around them dropped, empty ones left out.
std::vector<std::string_view> pieces(std::string_view s, char separator) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(separator);
    if (const auto piece = trim(s.substr(0, at)); !piece.empty()) out.push_back(piece);
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

bool tokenChar(char c) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x80 && std::isalnum(u) != 0) || kMarks.find(c) != std::string_view::npos;
}

// A method or field name: one or more token characters.
bool isToken(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), tokenChar); }

// The Content-Length of a head from the values of its Content-Length fields: each a number or a
// list of numbers, all of them the same. SIZE_MAX when they are not.
std::size_t agreedLength(const std::vector<std::string_view>& values) {
  std::size_t agreed = SIZE_MAX;
  for (std::string_view value : values) {
    for (;;) {
      const auto comma = value.find(',');
      const std::size_t n = ContentLength(trim(value.substr(0, comma)));
      if (n == SIZE_MAX || (agreed != SIZE_MAX && n != agreed)) return SIZE_MAX;
      agreed = n;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return agreed;
}

// Whether text (what follows the digits of a chunk-size line, without its CR LF) is chunk
// extensions: *( OWS ";" OWS name [ OWS "=" OWS ( token / quoted-string ) ] ).
bool chunkExtensions(std::string_view text) {
  std::size_t i = 0;
  auto blanks = [&] {
    while (i < text.size() && blank(text[i])) ++i;
  };
  auto token = [&] {
    const std::size_t from = i;
    while (i < text.size() && tokenChar(text[i])) ++i;
    return i > from;
  };
  // A quoted-string: qdtext, or a backslash and the character it stands for.
  auto quoted = [&] {
    auto visible = [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); };
    for (++i; i < text.size(); ++i) {
      if (text[i] == '"') {
        ++i;
        return true;
      }
      if (text[i] == '\\' && ++i == text.size()) return false;
      if (!visible(static_cast<unsigned char>(text[i]))) return false;
    }
    return false;
  };
  while (i < text.size()) {
    blanks();
    if (i == text.size() || text[i] != ';') return false;
    ++i;
    blanks();
    if (!token()) return false;
    const std::size_t afterName = i;
    blanks();
    if (i == text.size() || text[i] != '=') {
      i = afterName;  // blanks only before the next ';'
      continue;
    }
    ++i;
    blanks();
    if ((i < text.size() && text[i] == '"') ? !quoted() : !token()) return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void parseQuery(std::string_view query, std::multimap<std::string, std::string>& out) {
  for (const std::string_view pair : pieces(query, '&')) {
    const auto eq = pair.find('=');
    std::string key = PercentDecode(pair.substr(0, eq), true);
    if (key.empty()) continue;
    out.emplace(std::move(key),
                eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1), true));
  }
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

std::size_t HeadScanner::Scan(std::string_view data) {
  const std::string_view looked = data.substr(0, std::min(data.size(), kHeadBytes));
  while (pos_ < looked.size()) {
    const auto nl = looked.find('\n', pos_);
    if (nl == std::string_view::npos) {
      pos_ = looked.size();
      break;
    }
    pos_ = nl + 1;
    const std::string_view line = looked.substr(lineStart_, pos_ - lineStart_);
    if (!line.ends_with("\r\n") || (lineStart_ != 0 && line == "\r\n")) {
      const std::size_t length = pos_;
      pos_ = lineStart_ = 0;
      return length;
    }
    lineStart_ = pos_;
  }
  return data.size() > kHeadBytes ? kTooLong : kMore;
}

Head ParseHead(std::string_view head) {
  Head h;
  const auto nl = head.find('\n');
  std::string_view line = head.substr(0, nl == std::string_view::npos ? head.size() : nl + 1);
  std::string_view rest = head.substr(line.size());
  if (line.size() > kLineBytes) {
    h.error = 414;
    return h;
  }
  if (!line.ends_with("\r\n")) {
    h.error = 400;
    return h;
  }
  line.remove_suffix(2);
  if (line.find_first_of("\r\0"sv) != std::string_view::npos) {
    h.error = 400;
    return h;
  }
  const auto words = pieces(line, ' ');
  if (!words.empty()) h.method.assign(words[0]);
  if (words.size() != 3 || !isToken(words[0]) || (words[2] != "HTTP/1.1" && words[2] != "HTTP/1.0")) {
    h.error = 400;
    return h;
  }
  h.http10 = words[2] == "HTTP/1.0";
  h.target.assign(words[1]);

  std::string_view target = words[1];
  target = target.substr(0, target.find('#'));
  // A second '?' in the target is refused rather than taken into the query.
  const auto parts = pieces(target, '?');
  if (parts.size() > 2) {
    h.error = 400;
    return h;
  }
  if (!parts.empty()) h.path = PercentDecode(parts[0], false);
  if (parts.size() == 2) parseQuery(parts[1], h.query);

  std::vector<std::string_view> lengths;    // the values of the Content-Length fields
  std::vector<std::string_view> encodings;  // of the Transfer-Encoding fields
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view field = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
    rest.remove_prefix(field.size());
    if (field == "\r\n") break;
    // A line continued from the one before (obs-fold) starts with a blank, and so does a first
    // field line set off from the request line by whitespace.
    if (field.size() > kLineBytes || !field.ends_with("\r\n") || blank(field.front())) {
      h.error = 400;
      return h;
    }
    const std::string_view content = field.substr(0, field.size() - 2);
    const auto colon = content.find(':');
    const std::string_view name = content.substr(0, colon);
    const std::string_view value = trim(content.substr(colon == std::string_view::npos ? 0 : colon + 1));
    if (colon == std::string_view::npos || !isToken(name) ||
        value.find_first_of("\r\0"sv) != std::string_view::npos) {
      h.error = 400;
      return h;
    }
    if (base::EqualFoldASCII(name, "Content-Length")) lengths.push_back(value);
    if (base::EqualFoldASCII(name, "Transfer-Encoding")) encodings.push_back(value);
    if (value.empty()) continue;
    h.fields.emplace_back(std::string(name), std::string(value));
  }

  if (!encodings.empty()) {
    // Chunked is the only coding read, and it cannot be combined with a length: a reader that
    // went by the length would see the request end elsewhere.
    if (encodings.size() > 1 || !base::EqualFoldASCII(encodings[0], "chunked") || !lengths.empty() || h.http10) {
      h.error = 400;
      return h;
    }
    h.chunked = true;
  } else if (!lengths.empty()) {
    h.contentLength = agreedLength(lengths);
    if (h.contentLength == SIZE_MAX) {
      h.contentLength = 0;
      h.error = 400;
      return h;
    }
  }
  return h;
}

const std::string* Field(const Head& head, std::string_view name) {
  for (const auto& [key, value] : head.fields) {
    if (base::EqualFoldASCII(key, name)) return &value;
  }
  return nullptr;
}

bool WantsClose(const Head& head) {
  bool close = false;
  bool keep = false;
  for (const auto& [key, value] : head.fields) {
    if (!base::EqualFoldASCII(key, "Connection")) continue;
    for (const std::string_view option : pieces(value, ',')) {
      close = close || base::EqualFoldASCII(option, "close");
      keep = keep || base::EqualFoldASCII(option, "keep-alive");
    }
  }
  return close || (head.http10 && !keep);
}

std::string PercentDecode(std::string_view text, bool plus) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else if (plus && c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::size_t ContentLength(std::string_view value) {
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return SIZE_MAX;
  return n;
}

ChunkedReader::State ChunkedReader::Feed(std::string_view data, std::string& body, std::size_t& used) {
  used = 0;
  // Collects a line up to its LF; false while it is not complete.
  auto takeLine = [&]() {
    const auto nl = data.find('\n');
    const std::size_t n = nl == std::string_view::npos ? data.size() : nl + 1;
    line_.append(data.substr(0, n));
    data.remove_prefix(n);
    used += n;
    return nl != std::string_view::npos;
  };
  if (body.size() > limit_) return State::Over;
  while (!data.empty()) {
    switch (step_) {
      case Step::Size: {
        if (!takeLine()) {
          if (line_.size() > kChunkLineBytes) return State::Broken;
          continue;
        }
        if (line_.size() > kChunkLineBytes || !line_.ends_with("\r\n")) return State::Broken;
        const std::string_view text(line_.data(), line_.size() - 2);
        std::size_t size = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size, 16);
        // The extensions after the size are ignored.
        if (ec != std::errc() || end == text.data() ||
            !chunkExtensions(text.substr(static_cast<std::size_t>(end - text.data())))) {
          return State::Broken;
        }
        line_.clear();
        left_ = size;
        step_ = size == 0 ? Step::Last : Step::Data;
        break;
      }
      case Step::Data: {
        const std::size_t room = limit_ + 1 - body.size();
        const std::size_t n = std::min({left_, data.size(), room});
        body.append(data.substr(0, n));
        data.remove_prefix(n);
        used += n;
        left_ -= n;
        if (body.size() > limit_) return State::Over;
        if (left_ == 0) {
          step_ = Step::DataEnd;
          left_ = 2;
        }
        break;
      }
      case Step::DataEnd: {
        if (data.front() != (left_ == 2 ? '\r' : '\n')) return State::Broken;
        data.remove_prefix(1);
        ++used;
        if (--left_ == 0) step_ = Step::Size;
        break;
      }
      case Step::Last: {
        // No trailer fields: the empty line must follow at once.
        if (!takeLine()) {
          if (line_.size() > 2) return State::Broken;
          continue;
        }
        if (line_ != "\r\n") return State::Broken;
        line_.clear();
        return State::Done;
      }
    }
  }
  return State::More;
}

std::string_view Reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    default:
      return "Internal Server Error";
  }
}

std::string WriteAnswer(const AnswerHead& answer, std::string_view body, bool head) {
  std::vector<std::pair<std::string, std::string>> fields;
  fields.reserve(answer.fields.size() + 2);
  bool typed = false;
  for (const auto& field : answer.fields) {
    if (hasLineBreak(field.first) || hasLineBreak(field.second)) continue;
    typed = typed || base::EqualFoldASCII(field.first, "Content-Type");
    fields.push_back(field);
  }
  if (!typed && !body.empty()) fields.emplace_back("Content-Type", "text/plain");
  fields.emplace_back("Content-Length", std::to_string(body.size()));
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) {
    return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
                                        [](unsigned char x, unsigned char y) {
                                          return std::tolower(x) < std::tolower(y);
                                        });
  });
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " ";
  out += Reason(answer.status);
  out += "\r\n";
  for (const auto& [name, value] : fields) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  if (!head) out += body;
  return out;
}

}  // namespace quillmere::browserbridge::http1
