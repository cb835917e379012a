#include "applog/applog.hpp"

#include <cstdio>
#include <mutex>

#include "base/localtime.hpp"
#include "fmt/format.h"

namespace quillmere::applog {
namespace {

class StderrSink final : public Sink {
 public:
  void Write(std::string_view line) override {
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
    (void)std::fflush(stderr);
  }
};

std::mutex mu;

std::shared_ptr<Sink>& current() {
  static std::shared_ptr<Sink> sink = StandardError();
  return sink;
}

}  // namespace

std::shared_ptr<Sink> StandardError() {
  static const std::shared_ptr<Sink> sink = std::make_shared<StderrSink>();
  return sink;
}

std::string FormatLine(std::chrono::system_clock::time_point at, std::string_view message) {
  const std::tm tm = base::LocalTime(at);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count() %
      1000000;
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} ", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                 micros < 0 ? micros + 1000000 : micros);
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void Log(std::string_view message) {
  const std::string line = FormatLine(std::chrono::system_clock::now(), message);
  std::lock_guard lock(mu);
  current()->Write(line);
}

std::shared_ptr<Sink> SetSink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(mu);
  auto previous = std::move(current());
  current() = sink ? std::move(sink) : StandardError();
  return previous;
}

}  // namespace quillmere::applog
