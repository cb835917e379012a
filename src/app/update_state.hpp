#pragma once

// The update state of the application record: what is offered, downloading, staged and
// installed, and the news of the version the previous run installed. Guarded by App::mu.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "update/update.hpp"

namespace quillmere::app {

// A start of the program asked for once this process has quit: the program file and its
// arguments after the program's own path.
struct Relaunch {
  std::filesystem::path program;
  std::vector<std::string> args;
};

struct UpdateState {
  std::filesystem::path target;  // the running program's file, links resolved
  // Why self-update is impossible: "" (it is possible), "unsupported" or "not-writable".
  std::string stuck;
  bool checking = false;     // a manifest check runs
  bool downloading = false;  // a download runs (self-update or the manual installer)
  bool installing = false;   // an install runs
  bool upToDate = false;     // the last successful check found nothing newer
  std::optional<update::Release> release;  // the newer release on offer
  std::filesystem::path staged;            // the staged program, or empty
  std::optional<update::Release> stagedRelease;
  bool admin = false;       // installing needs elevated rights
  std::string installed;    // the version installed in this run, awaiting the restart
  std::string refused;      // the version whose download, signature or trial failed in this run
  std::int64_t done = 0;    // bytes downloaded so far
  std::int64_t total = 0;   // bytes expected, <= 0 when unknown
  std::string err;          // the update card's error, already translated
  std::optional<update::Release> news;  // the release the previous run installed, shown once
  // The relaunch asked for by the restart to update; started only once the quit has let go of
  // the single-instance lock (StartPendingRelaunch).
  std::optional<Relaunch> relaunch;

  // The staged release's version, or empty.
  std::string stagedVersion() const { return stagedRelease ? stagedRelease->version : std::string(); }
};

}  // namespace quillmere::app
