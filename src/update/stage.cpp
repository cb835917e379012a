#include "update/stage.hpp"

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "base/file.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/zip_api.hpp"
#include "update/platform.hpp"

namespace quillmere::update {
namespace {

namespace fs = std::filesystem;

// Whether an entry name ends in ".exe", in any letter case; "/" and "\" both separate segments.
bool isProgram(std::string_view entry) {
  const std::size_t slash = entry.find_last_of("/\\");
  if (slash != std::string_view::npos) entry.remove_prefix(slash + 1);
  const std::size_t dot = entry.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = entry.substr(dot);
  return base::EqualFoldASCII(ext, ".exe");
}

// libzip's functions. Only called once takeProgram has found the library loaded.
const base::ZipApi& zip() { return *base::Zip(); }

struct ZipCloser {
  void operator()(zip_t* z) const { zip().discard(z); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip().fclose(f); }
};

// Checks the zip against its checksum and writes its single program entry to out. The zip is
// hashed and read through one open handle, so the file checked is the file extracted.
std::expected<void, Error> takeProgram(const fs::path& zipPath, std::string_view sha256, const fs::path& out,
                                       std::uintmax_t limit) {
  if (const auto& loaded = base::Zip(); !loaded) {
    return std::unexpected(Error::Plain("open " + base::PathText(zipPath.filename()) + ": " + loaded.error()));
  }
  auto opened = platform::OpenForReading(zipPath);
  if (!opened) return std::unexpected(Error::Plain(opened.error()));
  std::FILE* stream = *opened;
  auto sum = StreamSum(stream, zipPath);
  std::optional<Error> refused;
  if (!sum) {
    refused = sum.error();
  } else if (*sum != base::ToLower(sha256)) {
    refused = Error::Of(Sentinel::ChecksumMismatch);
  } else if (std::fseek(stream, 0, SEEK_SET) != 0) {
    refused = Error::Plain("read " + base::PathText(zipPath.filename()) + ": cannot go back to its start");
  }
  if (refused) {
    std::fclose(stream);
    return std::unexpected(std::move(*refused));
  }
  zip_error_t error;
  zip().error_init(&error);
  auto failed = [&] {
    std::string text = "open " + base::PathText(zipPath.filename()) + ": " + zip().error_strerror(&error);
    zip().error_fini(&error);
    return std::unexpected(Error::Plain(std::move(text)));
  };
  zip_source_t* source = zip().source_filep_create(stream, 0, 0, &error);  // owns the stream from here
  if (source == nullptr) {
    std::fclose(stream);
    return failed();
  }
  std::unique_ptr<zip_t, ZipCloser> archive(zip().open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    zip().source_free(source);
    return failed();
  }
  zip().error_fini(&error);
  const zip_int64_t count = zip().get_num_entries(archive.get(), 0);
  std::optional<zip_uint64_t> program;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip().get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name == nullptr || !isProgram(name)) continue;
    if (program) return std::unexpected(Error::Plain("the update holds more than one program"));
    program = static_cast<zip_uint64_t>(i);
  }
  if (!program) return std::unexpected(Error::Plain("the update holds no program"));

  std::unique_ptr<zip_file_t, EntryCloser> entry(zip().fopen_index(archive.get(), *program, 0));
  if (!entry) return std::unexpected(Error::Plain("open program in the update: " + std::string(zip().strerror(archive.get()))));
  auto file = platform::Open(out, platform::OpenMode::Program);
  if (!file) return std::unexpected(Error::Plain(file.error()));
  std::vector<char> block(1 << 16);
  std::uintmax_t written = 0;
  for (;;) {
    const zip_int64_t n = zip().fread(entry.get(), block.data(), block.size());
    if (n < 0) {
      (void)(*file)->Close();
      return std::unexpected(Error::Plain("read program in the update: " + std::string(zip().file_strerror(entry.get()))));
    }
    if (n == 0) break;
    written += static_cast<std::uintmax_t>(n);
    // A program past the limit is refused rather than cut short.
    if (written > limit) {
      (void)(*file)->Close();
      return std::unexpected(Error::Of(Sentinel::InstallerTooLarge));
    }
    if (auto w = (*file)->Write(std::span<const char>(block.data(), static_cast<std::size_t>(n))); !w) {
      (void)(*file)->Close();
      return std::unexpected(Error::Plain(w.error()));
    }
  }
  if (auto closed = (*file)->Close(); !closed) return std::unexpected(Error::Plain(closed.error()));
  return {};
}

// Runs the staged program once with "--version" FILE; it must report exactly version.
std::expected<void, Error> trial(const base::CancelToken& cancel, const fs::path& program, std::string_view version,
                                 std::chrono::milliseconds limit) {
  auto report = base::WriteTempFile(platform::TempFolder(), "quillmere-version-", "", "");
  if (!report) return std::unexpected(Error::Wrap(Sentinel::DidNotStart, report.error().message));
  auto ran = platform::Run(cancel, program, {"--version", report->string()}, limit);
  auto text = base::ReadFile(*report);
  (void)base::RemoveFile(*report);
  if (!ran) return std::unexpected(Error::Wrap(Sentinel::DidNotStart, ran.error()));
  const std::string_view said = text ? base::TrimSpace(*text) : std::string_view();
  if (said != version) return std::unexpected(Error::Wrap(Sentinel::DidNotStart, "reported version " + base::Quote(said)));
  return {};
}

// Renames from to to, waiting while another process holds the file.
std::expected<void, Error> moveWithWait(const Rename& rename, const fs::path& from, const fs::path& to) {
  using Clock = std::chrono::steady_clock;
  const auto first = Clock::now();
  for (;;) {
    auto failed = rename(from, to);
    if (!failed) return {};
    if (!failed->inUse || Clock::now() - first >= std::chrono::seconds(5)) {
      return std::unexpected(Error::Plain("move " + base::PathText(from.filename()) + ": " + failed->message));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

// Removes a folder and, when that leaves it empty, its parent.
void removeStageFolder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::remove(folder.parent_path(), ec);  // only succeeds when empty
}

// Whether folder is one stage folder inside a stage root, so that deleting it cannot take
// anything else with it.
bool isStageFolder(const fs::path& folder) {
  const std::string root = base::PathText(folder.parent_path().filename());
  return ParseVersion(base::PathText(folder.filename())).has_value() &&
         ((root.starts_with('.') && root.ends_with(".update")) || root == "staged");
}

// The stage root when it exists and is this user's alone; a folder that others could have put
// a program into is never looked into.
std::optional<fs::path> privateStageRoot(const fs::path& target) {
  auto root = StageRoot(target);
  if (!root || !platform::CheckPrivate(*root, false)) return std::nullopt;
  return *root;
}

}  // namespace

std::expected<fs::path, Error> Target() {
  const fs::path exe = base::ExecutablePath();
  if (exe.empty()) return std::unexpected(Error::Plain("the program's own path is unknown"));
  std::error_code ec;
  fs::path real = fs::canonical(exe, ec);
  if (ec) return std::unexpected(Error::Plain("resolve " + base::PathText(exe) + ": " + ec.message()));
  return real;
}

bool Writable(const fs::path& folder) {
  auto probe = base::WriteTempFile(folder, ".quillmere-probe-", "", "");
  if (!probe) return false;
  (void)base::RemoveFile(*probe);
  return true;
}

bool NeedsAdmin(const fs::path&) { return false; }

std::string Stuck(const fs::path& target) {
  if (target.empty()) return "unsupported";
  return Writable(target.parent_path()) ? "" : "not-writable";
}

std::expected<fs::path, Error> StageRoot(const fs::path& target) {
  const fs::path folder = target.parent_path();
  if (Writable(folder)) return folder / base::PathOf("." + base::PathText(target.filename()) + ".update");
  if (auto cache = platform::CacheFolder()) return *cache / "Quillmere" / "updates" / "staged";
  return std::unexpected(Error::Plain("no folder to stage the update in"));
}

std::expected<fs::path, Error> Stage(const base::CancelToken& cancel, const fs::path& zip, std::string_view sha256,
                                     const fs::path& target, std::string_view version,
                                     std::chrono::milliseconds trialLimit, std::uintmax_t programLimit) {
  // The version names the stage folder: only a real version may, never a path.
  if (!ParseVersion(version) || version != base::TrimSpace(version)) {
    return std::unexpected(Error::Plain("bad version " + base::Quote(version)));
  }
  if (!IsSha256(sha256)) return std::unexpected(Error::Marked(Sentinel::BadChecksum, "bad checksum " + base::Quote(sha256)));
  auto root = StageRoot(target);
  if (!root) return std::unexpected(root.error());
  if (auto made = base::CreateFolders(*root); !made) return std::unexpected(Error::Plain(made.error().message));
  if (auto closed = platform::CheckPrivate(*root, false); !closed) {
    return std::unexpected(Error::Plain("stage folder " + closed.error()));
  }
  const fs::path folder = *root / std::string(version);
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (auto made = base::CreateFolders(folder); !made) return std::unexpected(Error::Plain(made.error().message));
  platform::MarkHidden(*root);

  const fs::path program = folder / target.filename();
  auto staged = takeProgram(zip, sha256, program, programLimit);
  if (staged) staged = trial(cancel, program, version, trialLimit);
  if (!staged) {
    removeStageFolder(folder);
    return std::unexpected(staged.error());
  }
  return program;
}

Staged Resume(const base::CancelToken& cancel, const fs::path& target, std::string_view running) {
  const auto current = ParseVersion(running);
  if (!current) return {};
  const auto staging = privateStageRoot(target);
  if (!staging) return {};
  const fs::path& root = *staging;
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(base::PathText(it->path().filename()));
  }
  std::sort(names.begin(), names.end());  // listed in name order, as the system's folder listing
  Staged best;
  std::optional<Version> bestVersion;
  for (const std::string& name : names) {
    if (cancel.Done()) return {};
    const auto v = ParseVersion(name);
    if (!v || !Newer(*v, *current)) continue;
    if (bestVersion && !Newer(*v, *bestVersion)) continue;
    const fs::path program = root / name / target.filename();
    if (!fs::is_regular_file(program, ec)) continue;
    best = {program, name};
    bestVersion = v;
  }
  return best;
}

void CleanLeftovers(const fs::path& target, const fs::path& keep) {
  std::error_code ec;
  std::vector<fs::path> doomed;
  if (const auto root = privateStageRoot(target)) {
    for (fs::directory_iterator it(*root, ec), end; !ec && it != end; it.increment(ec)) {
      if (keep.empty() || it->path().lexically_normal() != keep.lexically_normal()) doomed.push_back(it->path());
    }
    for (const fs::path& path : doomed) fs::remove_all(path, ec);
    if (keep.empty()) fs::remove(*root, ec);  // only succeeds when empty
  }

  const std::string prefix = "." + base::PathText(target.filename()) + ".old-";
  doomed.clear();
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (base::PathText(it->path().filename()).starts_with(prefix)) doomed.push_back(it->path());
  }
  for (const fs::path& path : doomed) fs::remove(path, ec);
}

std::expected<void, Error> MoveWithWait(const fs::path& from, const fs::path& to) {
  return moveWithWait(platform::Rename, from, to);
}

std::expected<void, Error> Install(const fs::path& staged, const fs::path& target) {
  return InstallWith(platform::Rename, staged, target);
}

std::expected<void, Error> InstallWith(const Rename& rename, const fs::path& staged, const fs::path& target) {
  const fs::path aside =
      target.parent_path() /
      base::PathOf("." + base::PathText(target.filename()) + ".old-" + std::to_string(base::ProcessID()));
  // The new program keeps the permissions the installed one had.
  std::error_code ec;
  const auto mode = fs::status(target, ec).permissions();
  if (!ec) fs::permissions(staged, mode, ec);

  if (auto moved = moveWithWait(rename, target, aside); !moved) return moved;
  platform::MarkHidden(aside);
  if (auto moved = moveWithWait(rename, staged, target); !moved) {
    auto back = rename(aside, target);
    if (!back) return moved;
    // Neither the new program nor the old one is in place: say so, and where the old one is.
    std::error_code missing;
    const bool gone = !fs::exists(fs::symlink_status(target, missing));
    return std::unexpected(Error::Plain(moved.error().Text() + "; moving the old program back failed too: " +
                                        back->message + "; " +
                                        (gone ? "the program file " + base::PathText(target) + " is gone, " : std::string()) +
                                        "the old program is at " + base::PathText(aside)));
  }
  Discard(staged);
  return {};
}

std::expected<void, Error> InstallAsAdmin(const fs::path& staged, const fs::path& target) {
  return Install(staged, target);
}

void Discard(const fs::path& staged) {
  const fs::path folder = staged.parent_path();
  if (!isStageFolder(folder)) return;
  removeStageFolder(folder);
}

}  // namespace quillmere::update
