// Downloading an asset: the partial file, resume by byte range, the inactivity watchdog, the
// retries after a network failure, the size limit and the checksum.

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "base/file.hpp"
#include "base/text.hpp"
#include "update/platform.hpp"
#include "update/update.hpp"

namespace quillmere::update {
namespace {

namespace fs = std::filesystem;
using base::CancelToken;

// How many numbered names ("name (1).ext" and on) a finished file may take.
constexpr int kNumberedNames = 1000;

// name for n = 0, otherwise "name (n).ext", the number before the last extension.
fs::path numberedName(const std::string& name, int n) {
  const fs::path path = base::PathOf(name);
  if (n == 0) return path;
  fs::path numbered = path.stem();
  numbered += " (" + std::to_string(n) + ")";
  numbered += path.extension();
  return numbered;
}

// A finished download of the file in one of the folders, under its name or one of the numbered
// names it takes when the name is used by another file.
std::optional<fs::path> finishedFile(std::span<const fs::path> folders, const std::string& name, const std::string& sum) {
  for (const fs::path& folder : folders) {
    for (int n = 0; n < kNumberedNames; ++n) {
      const fs::path path = folder / numberedName(name, n);
      std::error_code ec;
      if (!fs::is_regular_file(fs::symlink_status(path, ec))) {
        if (n == 0) continue;
        break;
      }
      if (auto found = fileSum(path); found && *found == sum) return path;
    }
  }
  return std::nullopt;
}

// Whether folder is the user's own Downloads folder, which others may read.
bool isDownloadsFolder(const fs::path& folder) {
  const auto home = platform::HomeFolder();
  if (!home) return false;
  auto plain = [](fs::path p) {
    p = p.lexically_normal();
    return p.has_filename() ? p : p.parent_path();
  };
  return plain(folder) == plain(*home / "Downloads");
}

// The last segment of a path, "/" and "\" both separating segments, the way a file name is
// taken from outside input on every system. "" gives ".", and a path of separators gives "/".
std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  if (path == "/" || path == "\\") return "/";
  const std::size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

bool unusable(const std::string& name) { return name == "." || name == ".." || name == "/" || name == "\\"; }

Error tokenError(const CancelToken& cancel) {
  Error e = Error::Plain(cancel.Why() == CancelToken::Reason::DeadlineExceeded ? "deadline exceeded" : "cancelled");
  e.canceled = true;
  return e;
}

// Waits for d, or less when the token ends first; returns whether the whole wait passed.
bool waitFor(const CancelToken& cancel, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  auto registration = cancel.OnCancel([&] {
    std::lock_guard lock(mu);
    woken = true;
    cv.notify_all();
  });
  auto until = std::chrono::steady_clock::now() + d;
  if (auto deadline = cancel.EarliestDeadline()) until = std::min(until, *deadline);
  {
    std::unique_lock lock(mu);
    cv.wait_until(lock, until, [&] { return woken; });
  }
  return !cancel.Done();
}

// The SHA-256 of the partial file, taken as its bytes are written, so that a file fetched
// within one call need not be read back. A partial file begun by an earlier call is read back.
class RunningSum {
 public:
  RunningSum() { Reset(); }
  void Reset() {
    crypto_hash_sha256_init(&state_);
    bytes_ = 0;
    whole_ = true;
  }
  void Add(std::span<const char> data) {
    crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    bytes_ += static_cast<std::int64_t>(data.size());
  }
  // Whether the bytes taken are exactly the file's first size bytes.
  bool Covers(std::int64_t size) const { return whole_ && bytes_ == size; }
  void Lose() { whole_ = false; }
  std::string Hex() const {
    crypto_hash_sha256_state copy = state_;
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&copy, digest);
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
  }

 private:
  crypto_hash_sha256_state state_;
  std::int64_t bytes_ = 0;
  bool whole_ = true;
};

// Receives the reply of one attempt and writes it into the partial file.
class Fetch final : public base::HttpSink {
 public:
  Fetch(platform::File& file, RunningSum& sum, const std::string& name, const Asset& asset, std::int64_t offset,
        const Progress& progress)
      : file_(file), sum_(sum), name_(name), asset_(asset), offset_(offset), progress_(progress) {}

  bool OnResponse(long status, const base::HttpHeaders& headers) override {
    responded_ = true;
    if (status == 206 && offset_ > 0) {
      // appended from offset
    } else if (status == 416 && offset_ > 0) {
      complete_ = true;  // the checksum decides whether it really is
      return false;
    } else if (status == 200) {
      if (offset_ > 0) {
        if (auto done = file_.Truncate(); !done) return Stop(Error::Plain(done.error()));
        offset_ = 0;
        sum_.Reset();
      }
    } else if (status < 500) {
      return Stop(Error::Plain("HTTP " + std::to_string(status)));
    } else {
      return Stop(Error::Network(name_, "HTTP " + std::to_string(status)));
    }

    total_ = -1;
    for (const auto& [key, value] : headers) {
      if (base::EqualFoldASCII(key, "content-length")) {
        std::int64_t n = 0;
        const auto* end = value.data() + value.size();
        if (auto [p, ec] = std::from_chars(value.data(), end, n); ec == std::errc() && p == end && n >= 0) {
          total_ = n > INT64_MAX - offset_ ? INT64_MAX : n + offset_;
        }
      }
    }
    if (total_ < 0 && asset_.size > 0) total_ = asset_.size;
    limit_ = asset_.size >= 1 && asset_.size < kInstallerLimit ? asset_.size : kInstallerLimit;
    if (offset_ > limit_) return Stop(Error::Of(Sentinel::InstallerTooLarge));
    if (total_ >= 0 && total_ > limit_) return Stop(Error::Of(Sentinel::InstallerTooLarge));
    return true;
  }

  bool OnData(std::span<const char> data) override {
    // At most one byte past the limit is taken, enough to tell that the file is too large.
    const auto room = static_cast<std::size_t>(limit_ - offset_ + 1);
    if (data.size() > room) data = data.first(room);
    if (auto written = file_.Write(data); !written) return Stop(Error::Plain(written.error()));
    sum_.Add(data);
    offset_ += static_cast<std::int64_t>(data.size());
    if (offset_ > limit_) return Stop(Error::Of(Sentinel::InstallerTooLarge));
    if (progress_) progress_(offset_, total_);
    return true;
  }

  // After the transfer: the outcome of the attempt.
  std::optional<Error> Finish(const std::expected<void, base::HttpError>& transfer, const CancelToken& cancel) {
    if (error_) return error_;
    if (complete_) return std::nullopt;
    if (!transfer) {
      if (cancel.Done()) return tokenError(cancel);
      const base::HttpError& e = transfer.error();
      // A body that ends before its announced length is the same fault however it shows.
      if (e.kind == base::HttpErrorKind::Transport && responded_ && total_ >= 0 && offset_ < total_ &&
          e.cause.find("transfer closed with") != std::string::npos) {
        return Error::Network(name_, "unexpected EOF");
      }
      return Error::Network(name_, e.cause);
    }
    if (total_ >= 0 && offset_ < total_) return Error::Network(name_, "unexpected EOF");
    return std::nullopt;
  }

 private:
  bool Stop(Error e) {
    error_ = std::move(e);
    return false;
  }

  platform::File& file_;
  RunningSum& sum_;
  const std::string& name_;
  const Asset& asset_;
  std::int64_t offset_;
  const Progress& progress_;
  std::int64_t total_ = -1;
  std::int64_t limit_ = kInstallerLimit;
  bool responded_ = false;
  bool complete_ = false;
  std::optional<Error> error_;
};

}  // namespace

bool IsSha256(std::string_view text) {
  return text.size() == crypto_hash_sha256_BYTES * 2 &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::string PartialName(std::string_view name, std::string_view sha256) {
  return "." + std::string(name) + "." + base::ToLower(sha256.substr(0, 16)) + ".part";
}

std::expected<std::string, Error> StreamSum(std::FILE* file, const fs::path& name) {
  if (sodium_init() < 0) return std::unexpected(Error::Plain("libsodium could not start"));
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<unsigned char> block(1 << 16);
  for (;;) {
    const std::size_t n = std::fread(block.data(), 1, block.size(), file);
    if (n > 0) crypto_hash_sha256_update(&state, block.data(), n);
    if (n < block.size()) break;
  }
  if (std::ferror(file) != 0) return std::unexpected(Error::Plain("read " + base::PathText(name) + ": input/output error"));
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex);
}

std::expected<std::string, Error> fileSum(const fs::path& path) {
  auto file = platform::OpenForReading(path);
  if (!file) return std::unexpected(Error::Plain(file.error()));
  auto sum = StreamSum(*file, path);
  std::fclose(*file);
  return sum;
}

std::expected<fs::path, Error> Client::Download(const CancelToken& cancel, const Progress& progress,
                                                const Asset& asset, std::span<const fs::path> folders) const {
  if (sodium_init() < 0) return std::unexpected(Error::Plain("libsodium could not start"));
  std::string name = baseName(asset.file);
  if (unusable(name)) name = baseName(asset.url);
  if (unusable(name)) return std::unexpected(Error::Plain("bad installer name " + base::Quote(asset.file)));
  // The checksum names the partial file, so it must not be able to reach another folder; any
  // other value could never match the file's SHA-256 anyway.
  if (!IsSha256(asset.sha256)) {
    return std::unexpected(Error::Marked(Sentinel::BadChecksum, "bad checksum " + base::Quote(asset.sha256)));
  }
  const std::string want = base::ToLower(asset.sha256);
  const std::string partialName = PartialName(name, asset.sha256);

  // Only folders of this user that others cannot reach; missing ones are created owner-only.
  std::vector<fs::path> usable;
  std::optional<Error> last;
  for (const fs::path& candidate : folders) {
    if (auto made = base::CreateFolders(candidate); !made) {
      last = Error::Plain(made.error().message);
      continue;
    }
    if (auto closed = platform::CheckPrivate(candidate, isDownloadsFolder(candidate)); !closed) {
      last = Error::Plain("download folder " + closed.error());
      continue;
    }
    usable.push_back(candidate);
  }
  if (usable.empty()) return std::unexpected(last ? *last : Error::Plain("no download folder"));

  if (auto done = finishedFile(usable, name, want)) return *done;

  std::unique_ptr<platform::File> file;
  fs::path folder, partial;
  for (std::size_t wait = 0;; ++wait) {
    bool busy = false;
    for (const fs::path& candidate : usable) {
      auto opened = platform::OpenLocked(candidate / partialName);
      if (opened) {
        file = std::move(*opened);
        folder = candidate;
        partial = candidate / partialName;
        break;
      }
      if (opened.error().busy) {
        busy = true;
        break;
      }
      last = Error::Plain(opened.error().message);
    }
    if (file || !busy) break;
    // Another instance of the program is downloading this very file: wait for it to finish,
    // then take its file, or leave the download to it for this round.
    if (wait >= retryWaits.size()) return std::unexpected(Error::Network(name, "another download of this file is running"));
    if (!waitFor(cancel, retryWaits[wait])) return std::unexpected(tokenError(cancel));
    if (auto done = finishedFile(usable, name, want)) return *done;
  }
  if (!file) return std::unexpected(last ? *last : Error::Plain("no download folder"));

  // Gives up the partial file; deleted while still locked, so that no other download has it.
  auto drop = [&](bool remove) {
    if (remove) {
      std::error_code ec;
      fs::remove(partial, ec);
    }
    (void)file->Close();
  };

  // A download that held the lock until just now may have finished the file.
  if (auto done = finishedFile(usable, name, want)) {
    auto size = file->Size();
    drop(size && *size == 0);
    return *done;
  }

  base::HttpRequest request;
  request.url = asset.url;
  request.idleTimeout = watchdog;
  request.acceptGzip = false;  // byte ranges count the file's own bytes

  std::optional<Error> failure;
  RunningSum running;
  for (std::size_t attempt = 0;; ++attempt) {
    auto size = file->Size();
    if (!size) {
      failure = Error::Plain(size.error());
      break;
    }
    if (!running.Covers(*size)) running.Lose();
    request.headers = {{"User-Agent", UserAgent()}};
    if (*size > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(*size) + "-");
    Fetch fetch(*file, running, name, asset, *size, progress);
    auto transfer = HTTP().Perform(cancel, request, fetch);
    failure = fetch.Finish(transfer, cancel);
    if (!failure || !failure->Net() || attempt >= retryWaits.size()) break;
    if (!waitFor(cancel, retryWaits[attempt])) {
      failure = tokenError(cancel);
      break;
    }
  }

  if (failure) {
    // A refused or broken download starts from scratch next time; an interrupted one resumes.
    drop(!failure->Net() && !failure->Canceled());
    return std::unexpected(std::move(*failure));
  }
  auto finished = file->Size();
  auto sum = finished && running.Covers(*finished) ? std::expected<std::string, Error>(running.Hex()) : fileSum(partial);
  if (!finished) sum = std::unexpected(Error::Plain(finished.error()));
  if (!sum || *sum != want) {
    drop(true);
    return std::unexpected(sum ? Error::Of(Sentinel::ChecksumMismatch) : sum.error());
  }

  // The finished file takes the first free name: a file of the user's is never replaced.
  for (int n = 0; n < kNumberedNames; ++n) {
    const fs::path to = folder / numberedName(name, n);
    auto failed = platform::RenameNoReplace(partial, to);
    if (!failed) {
      if (auto closed = file->Close(); !closed) {
        std::error_code ec;
        fs::remove(to, ec);
        return std::unexpected(Error::Plain(closed.error()));
      }
      return to;
    }
    if (!failed->exists) {
      drop(false);
      return std::unexpected(Error::Plain(failed->message));
    }
  }
  drop(false);
  return std::unexpected(Error::Plain("no free name for " + name + " in " + base::PathText(folder)));
}

}  // namespace quillmere::update
