#include "browserbridge/http1.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/text.hpp"

namespace quillmere::browserbridge::http1 {
namespace {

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

// A method name: one or more token characters.
bool isToken(std::string_view text) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x80 && std::isalnum(u) != 0) || kMarks.find(c) != std::string_view::npos;
  });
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
    if (lineStart_ == 0 ? !line.ends_with("\r\n") : line == "\r\n") {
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
  if (!line.ends_with("\r\n") || line.find('\0') != std::string_view::npos) {
    h.error = 400;
    return h;
  }
  line.remove_suffix(2);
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

  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view field = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
    rest.remove_prefix(field.size());
    if (field == "\r\n") break;
    if (!field.ends_with("\r\n")) continue;
    if (field.size() > kLineBytes) {
      h.error = 400;
      return h;
    }
    std::string_view content = field.substr(0, field.size() - 2);
    while (!content.empty() && blank(content.back())) content.remove_suffix(1);
    const auto colon = content.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = content.substr(colon + 1);
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    if (value.empty()) continue;
    h.fields.emplace_back(std::string(content.substr(0, colon)), std::string(value));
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
        if (line_.size() > kChunkLineBytes) return State::Broken;
        std::string_view digits = line_;
        while (!digits.empty() && blank(digits.front())) digits.remove_prefix(1);
        std::size_t size = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
        // Whatever follows the size (extensions) is ignored.
        if (ec != std::errc() || end == digits.data()) return State::Broken;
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
