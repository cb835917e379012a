#include "trigger/trace.hpp"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <chrono>
#include <cstdint>
#include <utility>

#include "base/text.hpp"
#include "capture/snapshot.hpp"

namespace quillmere::trigger {
namespace {

using Json = nlohmann::ordered_json;

UChar32 toUChar(char32_t c) { return static_cast<UChar32>(c); }

char32_t maskRune(char32_t c) {
  if (u_isUWhiteSpace(toUChar(c)) || base::Joiner(c)) return c;
  const UScriptCode s = base::ScriptOf(c);
  const bool han = s == USCRIPT_HAN;
  if (c > 0xFFFF) return han ? 0x20000 : 0x1F600;
  if (han) return 0x6C49;
  if (s == USCRIPT_LATIN) return U'a';
  if (s == USCRIPT_HIRAGANA || s == USCRIPT_KATAKANA || s == USCRIPT_KATAKANA_OR_HIRAGANA) return 0x3042;
  if (c >= 0xAC00 && c <= 0xD7A3) return 0xAC00;
  if (base::HangulJamo(c)) return 0x3131;
  if (s == USCRIPT_BOPOMOFO) return 0x3105;
  switch (u_charType(toUChar(c))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_ENCLOSING_MARK:
      return 0x03B1;
    case U_DECIMAL_DIGIT_NUMBER:
      return U'0';
    default:
      break;
  }
  if (c == U'\'') return c;
  switch (u_charType(toUChar(c))) {
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
      return U'.';
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return U'+';
    default:
      return 0xE000;
  }
}

// The file name of an application path, Windows or POSIX.
std::string fileName(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::int64_t millis(base::Duration d) {
  return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Sets an optional member: left out when false, zero or empty.
void optFlag(Json& j, const char* name, bool v) {
  if (v) j[name] = true;
}
void optNumber(Json& j, const char* name, std::int64_t v) {
  if (v != 0) j[name] = v;
}
void optText(Json& j, const char* name, const std::string& v) {
  if (!v.empty()) j[name] = v;
}

Json event(base::TimePoint now, const activity::State& s) {
  Json e = Json::object();
  e["v"] = s.Version;
  optNumber(e, "pid", s.PID);
  optNumber(e, "age", s.At == base::TimePoint{} ? 0 : millis(now - s.At));
  optFlag(e, "typing", s.Typing);
  optFlag(e, "boundary", s.Boundary);
  optFlag(e, "paste", s.Paste);
  optFlag(e, "selecting", s.Selecting);
  optFlag(e, "enter", s.Enter);
  optFlag(e, "click", s.ClickInWindow);
  optFlag(e, "mouse", s.Mouse);
  optFlag(e, "nav", s.Navigation);
  optFlag(e, "del", s.Deletion);
  optFlag(e, "caps", s.CapsLock);
  return e;
}

}  // namespace

std::string Mask(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, n] = base::DecodeRune(text, i);
    base::AppendRune(out, maskRune(c));
    i += n;
  }
  return out;
}

std::expected<std::unique_ptr<Recorder>, base::SysError> OpenRecorder(const std::string& path) {
  if (path.empty()) return std::unique_ptr<Recorder>();
  const std::filesystem::path file(path);
  if (file.has_parent_path()) {
    if (auto made = base::CreateFolders(file.parent_path()); !made) return std::unexpected(made.error());
  }
  // Created (or emptied) with the user's permissions only, then opened for the lines.
  if (auto created = base::WriteFile(file, ""); !created) return std::unexpected(created.error());
  std::unique_ptr<Recorder> r(new Recorder());
  r->file_.pubsetbuf(r->buffer_, Recorder::kBufferSize);
  if (!r->file_.open(file, std::ios::out | std::ios::binary | std::ios::trunc)) {
    base::SysError e;
    e.message = "open " + path + ": cannot open for writing";
    return std::unexpected(std::move(e));
  }
  return r;
}

Recorder::~Recorder() { file_.close(); }

void Recorder::Record(base::TimePoint now, bool direct, std::string_view lang, const Input& input) {
  const capture::Snapshot& snap = input.Snapshot;
  std::lock_guard lock(mu_);

  std::string key = snap.App;
  key.push_back('\0');
  key += snap.Identity;
  auto alias = fields_.find(key);
  if (alias == fields_.end()) {
    alias = fields_.emplace(std::move(key), "f" + std::to_string(fields_.size() + 1)).first;
  }

  Json sample = Json::object();
  sample["field"] = alias->second;
  optText(sample, "app", fileName(snap.App));
  sample["pid"] = snap.PID;
  sample["text"] = Mask(snap.Text);
  optFlag(sample, "url", LonelyURL(capture::Segment(snap)));
  optFlag(sample, "sel_known", snap.SelectionKnown);
  optNumber(sample, "sel_start", snap.SelectionStart);
  optNumber(sample, "sel_len", snap.SelectionLength);
  optText(sample, "segment", Mask(snap.SegmentText));
  optFlag(sample, "has_seg", snap.HasSegment);
  optFlag(sample, "seg_known", snap.SegmentRangeKnown);
  optNumber(sample, "seg_start", snap.SegmentStart);
  optNumber(sample, "seg_len", snap.SegmentLength);
  optFlag(sample, "partial", snap.Partial);
  optFlag(sample, "comp_known", snap.CompositionKnown);
  optFlag(sample, "composing", snap.Composing);
  optFlag(sample, "layout", direct);
  optText(sample, "lang", std::string(lang));
  sample["event"] = event(now, input.State);

  Json ageless = sample;
  ageless["event"].erase("age");
  if (!gap_ && last_ && *last_ == ageless) return;
  last_ = std::move(ageless);
  gap_ = false;
  write(now, "sample", std::move(sample));
}

void Recorder::Gap(base::TimePoint now) {
  std::lock_guard lock(mu_);
  if (gap_) return;
  gap_ = true;
  write(now, "gap", true);
}

void Recorder::write(base::TimePoint now, const char* member, nlohmann::ordered_json value) {
  if (!start_) start_ = now;
  Json record = Json::object();
  record["t"] = millis(now - *start_);
  record[member] = std::move(value);
  std::string line;
  try {
    line = record.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    return;  // a line that cannot be encoded is left out
  }
  line.push_back('\n');
  // Failures to write are ignored: the trace is a diagnostic aid, never a reason to stop.
  file_.sputn(line.data(), static_cast<std::streamsize>(line.size()));
  file_.pubsync();
}

void Record(Recorder* recorder, base::TimePoint now, bool direct, std::string_view lang, const Input& input) {
  if (recorder) recorder->Record(now, direct, lang, input);
}

void Gap(Recorder* recorder, base::TimePoint now) {
  if (recorder) recorder->Gap(now);
}

}  // namespace quillmere::trigger
