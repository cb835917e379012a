#pragma once

// The process-wide logger. Every line starts with the local date and the time with
// microseconds ("2026/12/15 02:44:42.123456 "), then the message, which begins with a short
// lower-case topic and a colon ("start: ...").

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace quillmere::applog {

// Where finished lines go. Writing never fails for the caller.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;  // one complete line, ending in "\n"
};

// Writes one log line.
void Log(std::string_view message);

// Replaces the destination of log lines (standard error by default) and returns the previous one.
std::shared_ptr<Sink> SetSink(std::shared_ptr<Sink> sink);

// The line for a message logged at a moment.
std::string FormatLine(std::chrono::system_clock::time_point at, std::string_view message);

// Writes lines to standard error, ignoring failures.
std::shared_ptr<Sink> StandardError();

}  // namespace quillmere::applog
