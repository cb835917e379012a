#pragma once

// A release server on loopback: the manifest at /latest.json and one file at /app.zip, served
// with byte ranges like a real download server, and able to misbehave on request for the next
// downloads: ignore Range, answer a status, stall, cut the body short, or send no length.

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_server.hpp"

namespace quillmere::testing {

class ReleaseServer {
 public:
  enum class Fault {
    None,
    IgnoreRange,  // 200 with the whole file, whatever was asked
    Status,       // the given status, no body
    Stall,        // headers and the first kilobyte, then nothing until the test ends
    CutShort,     // announces the whole length, sends half and closes
    NoLength,     // the whole file, chunked, without a length
  };

  ReleaseServer() : server_([this](httplib::Server& s) { Routes(s); }) {}
  ~ReleaseServer() { over_ = true; }  // lets stalled replies end before the server stops
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  std::string Base() const { return server_.Base(); }
  std::string FileURL() const { return Base() + "/app.zip"; }
  std::string ManifestURL() const { return Base() + "/latest.json"; }

  void SetFile(std::string bytes) {
    std::lock_guard lock(mu_);
    file_ = std::make_shared<const std::string>(std::move(bytes));
  }
  void SetManifest(int status, std::string body) {
    std::lock_guard lock(mu_);
    manifestStatus_ = status;
    manifest_ = std::move(body);
  }
  // The next downloads misbehave in this order; later ones are served properly.
  void Queue(Fault fault, int status = 0) {
    std::lock_guard lock(mu_);
    faults_.push_back({fault, status});
  }

  struct Seen {
    std::string path;
    std::string range;  // the Range header, "" when none
    std::string agent;  // the User-Agent header
  };
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::size_t Downloads() {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(seen_.begin(), seen_.end(), [](const Seen& s) { return s.path == "/app.zip"; }));
  }

 private:
  struct Planned {
    Fault fault;
    int status;
  };

  void Routes(httplib::Server& s) {
    s.Get("/latest.json", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_.push_back({req.path, req.get_header_value("Range"), req.get_header_value("User-Agent")});
      res.status = manifestStatus_;
      res.set_content(manifest_, "application/json");
    });
    s.Get("/app.zip", [this](const httplib::Request& req, httplib::Response& res) { Download(req, res); });
  }

  void Download(const httplib::Request& req, httplib::Response& res) {
    // The server would otherwise cut every reply to the range itself, whatever its status;
    // this handler answers ranges on its own, or ignores them on purpose.
    const_cast<httplib::Request&>(req).ranges.clear();
    std::shared_ptr<const std::string> file;
    Planned plan{Fault::None, 0};
    {
      std::lock_guard lock(mu_);
      seen_.push_back({req.path, req.get_header_value("Range"), req.get_header_value("User-Agent")});
      file = file_;
      if (!faults_.empty()) {
        plan = faults_.front();
        faults_.pop_front();
      }
    }
    const std::size_t size = file->size();
    std::size_t start = 0;
    const std::string range = req.get_header_value("Range");
    if (plan.fault != Fault::IgnoreRange && range.starts_with("bytes=") && range.ends_with("-")) {
      start = std::stoul(range.substr(6, range.size() - 7));
      if (start >= size) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        return;
      }
      res.status = 206;
      res.set_header("Content-Range",
                     "bytes " + std::to_string(start) + "-" + std::to_string(size - 1) + "/" + std::to_string(size));
    } else {
      res.status = 200;
    }

    switch (plan.fault) {
      case Fault::Status:
        res.status = plan.status;
        res.set_content("refused", "text/plain");
        return;
      case Fault::NoLength:
        res.set_chunked_content_provider("application/zip", [file, start](size_t offset, httplib::DataSink& sink) {
          if (start + offset >= file->size()) {
            sink.done();
            return true;
          }
          const std::size_t n = std::min<std::size_t>(file->size() - start - offset, 65536);
          sink.write(file->data() + start + offset, n);
          return true;
        });
        return;
      default:
        break;
    }
    const Fault fault = plan.fault;
    res.set_content_provider(size - start, "application/zip",
                             [this, file, start, fault](size_t offset, size_t length, httplib::DataSink& sink) {
                               std::size_t n = std::min<std::size_t>(length, 65536);
                               if (fault == Fault::Stall) {
                                 if (offset > 0) {
                                   const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                                   while (!over_ && std::chrono::steady_clock::now() < until) {
                                     std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                   }
                                   return false;
                                 }
                                 n = std::min<std::size_t>(n, 1024);
                               }
                               if (fault == Fault::CutShort) {
                                 if (offset >= (file->size() - start) / 2) return false;
                                 n = std::min(n, (file->size() - start) / 2 - offset);
                               }
                               sink.write(file->data() + start + offset, n);
                               return true;
                             });
  }

  std::mutex mu_;
  std::shared_ptr<const std::string> file_ = std::make_shared<const std::string>();
  int manifestStatus_ = 200;
  std::string manifest_;
  std::deque<Planned> faults_;
  std::vector<Seen> seen_;
  std::atomic<bool> over_{false};
  LoopbackServer server_;  // last: stopped first, while the members above still exist
};

}  // namespace quillmere::testing
