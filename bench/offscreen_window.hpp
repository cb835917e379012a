#pragma once

// What the benchmarks of windows drawn offscreen share: no credentials, no log lines, a counter
// of a widget's paint events, and the process's resident memory.

#include <QEvent>
#include <QObject>
#include <expected>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "applog/applog.hpp"
#include "config/credentials.hpp"
#include "localize/localize.hpp"

namespace quillmere::bench {

// No secrets are read or written here.
class NoCredentials final : public config::CredentialStore {
 public:
  std::expected<std::optional<std::string>, localize::Error> Read(std::string_view) override {
    return std::nullopt;
  }
  std::expected<void, localize::Error> Write(std::string_view, std::string_view) override { return {}; }
  std::expected<void, localize::Error> Delete(std::string_view) override { return {}; }
};

// Log lines go nowhere: writing them is not what is measured.
class Quiet final : public applog::Sink {
 public:
  void Write(std::string_view) override {}
};

// Counts the paint events of the widgets it is installed on.
class PaintCounter final : public QObject {
 public:
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

// A line of /proc/self/status in KiB: "VmRSS", "RssAnon", "RssFile"; -1 when it is missing.
inline long StatusKiB(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

}  // namespace quillmere::bench
