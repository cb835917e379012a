#pragma once

// Self-update, file side: staging a downloaded release beside the running program (taking its
// program out of the zip and trying it once), finding a release staged by an earlier run,
// cleaning up leftovers, and swapping the program file.
//
// With target the running program's file, folder its folder and base its name:
//   stage root      folder/.<base>.update (elsewhere when folder cannot be written)
//   stage folder    stage root/<version as written in the manifest>
//   staged program  stage folder/<base>
//   old program     folder/.<base>.old-<process id>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.hpp"
#include "update/platform.hpp"
#include "update/update.hpp"

namespace quillmere::update {

// The most a staged program may hold.
inline constexpr std::uintmax_t kProgramLimit = 536870912;
// How long the trial run of a staged program may take.
inline constexpr std::chrono::milliseconds kTrialLimit{20000};

// The running program's file, links resolved.
std::expected<std::filesystem::path, Error> Target();

// Whether a file can be created in folder (a probe file, removed at once).
bool Writable(const std::filesystem::path& folder);

// Whether installing over target needs elevated rights; never on the systems this program
// updates itself on.
bool NeedsAdmin(const std::filesystem::path& target);

// Why target cannot update itself: "" (it can), "unsupported" (no target) or "not-writable".
std::string Stuck(const std::filesystem::path& target);

// Where staged versions of target are kept: beside it when its folder can be written, else in
// the user's cache folder, else nowhere ("no folder to stage the update in"): never in a
// temporary folder shared with other users. The stage root must be the user's alone: one that
// belongs to another user or gives others any access is never staged into ("stage folder
// <path> is open to other users (mode 0777)"), resumed from or cleaned.
std::expected<std::filesystem::path, Error> StageRoot(const std::filesystem::path& target);

// Checks the zip against sha256 (the checksum its download was checked against: the zip may
// have changed since) and takes its single ".exe" entry out as the staged program of version,
// under target's own file name, hashing and reading the zip through one open handle. Then runs
// the program once with "--version" FILE; it must write exactly version into FILE. A program
// larger than programLimit is refused ("installer too large"). Any failure removes the stage
// folder again.
std::expected<std::filesystem::path, Error> Stage(const base::CancelToken& cancel, const std::filesystem::path& zip,
                                                  std::string_view sha256, const std::filesystem::path& target,
                                                  std::string_view version,
                                                  std::chrono::milliseconds trialLimit = kTrialLimit,
                                                  std::uintmax_t programLimit = kProgramLimit);

struct Staged {
  std::filesystem::path program;  // empty when nothing usable is staged
  std::string version;            // the stage folder's name
};

// The newest staged version that is newer than running and holds a program file.
Staged Resume(const base::CancelToken& cancel, const std::filesystem::path& target, std::string_view running);

// Deletes every stage folder except keep (and the stage root when keep is empty and the root
// is then empty), and every old program file left beside target.
void CleanLeftovers(const std::filesystem::path& target, const std::filesystem::path& keep);

// Moves target aside (hidden, kept until the next start) and the staged program into its place,
// then discards the stage folder. When the second move fails the first is undone; when that
// fails too, the error tells both failures, whether the program file is gone, and where the old
// program now is.
std::expected<void, Error> Install(const std::filesystem::path& staged, const std::filesystem::path& target);

// How Install renames files: the system's rename, or a stand-in that fails when told to.
using Rename = std::function<std::optional<platform::RenameFailure>(const std::filesystem::path& from,
                                                                      const std::filesystem::path& to)>;
// Install with its renames done by rename.
std::expected<void, Error> InstallWith(const Rename& rename, const std::filesystem::path& staged,
                                       const std::filesystem::path& target);
// The same as Install where no elevation exists.
std::expected<void, Error> InstallAsAdmin(const std::filesystem::path& staged, const std::filesystem::path& target);

// Deletes the staged program's stage folder, and the stage root when it is then empty.
void Discard(const std::filesystem::path& staged);

// Renames from to to, waiting while another process holds the file (checking every 250 ms for
// up to 5 s); fails with "move <from's name>: <cause>".
std::expected<void, Error> MoveWithWait(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace quillmere::update
