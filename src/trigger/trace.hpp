#pragma once

// The trigger trace: when the TRACE environment variable names a file, every reading the gate
// observes is written to it as one JSON object per line, so that the gate's decisions can be
// studied afterwards. Nothing the user wrote reaches the file: every character of the field's
// text is replaced by a representative of its class, fields are named by short aliases ("f1",
// "f2", ...) and application paths are cut to the file name.

#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.hpp"
#include "base/file.hpp"
#include "trigger/gate.hpp"

namespace quillmere::trigger {

class Recorder {
 public:
  // The size of the write buffer over the file.
  static constexpr std::size_t kBufferSize = 4096;

  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Adds a line for a reading the gate observed, with the keyboard's input mode (direct, lang)
  // at the time. A reading equal to the last one written (its activity age aside) adds nothing,
  // unless a gap was written since.
  void Record(base::TimePoint now, bool direct, std::string_view lang, const Input& input);
  // Adds a line saying the field could not be read; once until the next reading is recorded.
  void Gap(base::TimePoint now);

 private:
  friend std::expected<std::unique_ptr<Recorder>, base::SysError> OpenRecorder(const std::string& path);
  Recorder() = default;

  // Writes one record and flushes it, so that the file is complete after every line. Under mu_.
  void write(base::TimePoint now, const char* member, nlohmann::ordered_json value);

  std::mutex mu_;
  char buffer_[kBufferSize];
  std::filebuf file_;
  std::optional<base::TimePoint> start_;  // now of the first line
  std::unordered_map<std::string, std::string> fields_;  // application path, NUL, identity -> alias
  std::optional<nlohmann::ordered_json> last_;  // the last sample written, without its age
  bool gap_ = false;  // the last line written was a gap
};

// Opens the trace file named by path: its folder is created when missing (for the user only)
// and the file is created or emptied (read and write for the user only). An empty path gives no
// recorder and no error.
std::expected<std::unique_ptr<Recorder>, base::SysError> OpenRecorder(const std::string& path);

// The same as the recorder's own operations; without a recorder they do nothing.
void Record(Recorder* recorder, base::TimePoint now, bool direct, std::string_view lang, const Input& input);
void Gap(Recorder* recorder, base::TimePoint now);

// The text with every character replaced by a representative of its class: white space and
// joiners kept, Han as U+6C49, Latin as "a", kana as U+3042, other letters as U+03B1, digits as
// "0", punctuation as ".", symbols as "+". Keeps the number of code points and the positions of
// spaces and line breaks.
std::string Mask(std::string_view text);

}  // namespace quillmere::trigger
