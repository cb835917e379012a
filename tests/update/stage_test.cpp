#include "update/stage.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <list>

#include "base/process.hpp"
#include "base/text.hpp"
#include "support/fixtures.hpp"

namespace quillmere::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::CancelToken;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// The stand-in program with its behaviour appended ("version 0.2.0", "hang", "fail").
std::string StandIn(const std::string& order) { return ReadText(UPDATE_STANDIN) + "\nSTANDIN:" + order; }

std::string Sum(const fs::path& path) {
  auto sum = fileSum(path);
  return sum ? *sum : sum.error().Text();
}

void MakeZip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, bytes] : entries) {
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);  // kept until zip_close
    ASSERT_NE(src, nullptr);
    const zip_int64_t index = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0) << zip_strerror(z);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

// A program folder holding the running program "quillmere", and a release zip beside it.
class StageTest : public ::testing::Test {
 protected:
  StageTest() { WriteText(target, "the old program"); }
  fs::path Root() const { return dir.path() / "app" / ".quillmere.update"; }

  TempDir dir;
  const fs::path target = dir.path() / "app" / "quillmere";
  const fs::path zip = dir.path() / "release.zip";
};

TEST_F(StageTest, StagesTheSingleProgramUnderTheRunningProgramsName) {
  const std::string program = StandIn("version v0.2.0");
  MakeZip(zip, {{"readme.txt", "read me"}, {"Quillmere-0.2.0/Quillmere.EXE", program}});
  // The trial's version report goes to the temporary folder: a private one here.
  const fs::path temp = dir.path() / "temp";
  fs::create_directories(temp);
  std::expected<fs::path, Error> staged;
  {
    testing::ScopedEnv tmp("TMPDIR", temp.string());
    staged = Stage(CancelToken(), zip, Sum(zip), target, "v0.2.0");
  }
  ASSERT_TRUE(staged) << staged.error().Text();
  EXPECT_EQ(*staged, Root() / "v0.2.0" / "quillmere");
  EXPECT_EQ(ReadText(*staged), program);
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(Root() / "v0.2.0"), fs::directory_iterator()),
            std::vector<fs::path>{*staged});
  // The version report of the trial is gone.
  EXPECT_TRUE(fs::is_empty(temp));
}

TEST_F(StageTest, AProgramPastTheSizeLimitIsRefusedNotCut) {
  const std::string program = StandIn("version 0.2.0");
  MakeZip(zip, {{"q.exe", program}});
  auto refused = Stage(CancelToken(), zip, Sum(zip), target, "0.2.0", kTrialLimit, program.size() - 1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(Sentinel::InstallerTooLarge)) << refused.error().Text();
  EXPECT_FALSE(fs::exists(Root()));
  auto staged = Stage(CancelToken(), zip, Sum(zip), target, "0.2.0", kTrialLimit, program.size());
  ASSERT_TRUE(staged) << staged.error().Text();
  EXPECT_EQ(ReadText(*staged), program);
}

TEST_F(StageTest, RefusesBadArchivesAndProgramsThatDoNotAnswer) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;  // none: not a zip at all
    std::string version;
    std::string error;
    bool didNotStart;
  } cases[] = {
      {"two programs", {{"a.exe", StandIn("version 0.2.0")}, {"sub\\b.Exe", "x"}}, "0.2.0",
       "the update holds more than one program", false},
      {"no program", {{"readme.txt", "x"}, {"a.exe/readme", "x"}, {"a.exe.txt", "x"}}, "0.2.0",
       "the update holds no program", false},
      {"reports another version", {{"q.exe", StandIn("version 0.2.0")}}, "v0.2.0",
       "the new version did not start: reported version \"0.2.0\"", true},
      {"exits with an error", {{"q.exe", StandIn("fail")}}, "0.2.0", "the new version did not start: exit status 3", true},
      {"never answers", {{"q.exe", StandIn("hang")}}, "0.2.0", "the new version did not start: no answer within 300ms",
       true},
      {"not a program", {{"q.exe", "MZ not really"}}, "0.2.0", "", true},
      {"a version that is a path", {{"q.exe", StandIn("version 0.2.0")}}, "../0.2.0", "bad version \"../0.2.0\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeZip(zip, c.entries);
    auto staged = Stage(CancelToken(), zip, Sum(zip), target, c.version, 300ms);
    ASSERT_FALSE(staged);
    if (!c.error.empty()) {
      EXPECT_EQ(staged.error().Text(), c.error);
    }
    EXPECT_EQ(staged.error().Is(Sentinel::DidNotStart), c.didNotStart) << staged.error().Text();
    EXPECT_FALSE(fs::exists(Root())) << "the stage folder and its empty root are removed";
  }
  WriteText(zip, "not a zip");
  auto staged = Stage(CancelToken(), zip, Sum(zip), target, "0.2.0");
  ASSERT_FALSE(staged);
  EXPECT_FALSE(fs::exists(Root()));
  EXPECT_EQ(ReadText(target), "the old program");
}

// The zip is checked against the checksum its download was checked against: a zip changed
// since is refused, and a checksum that is not one never names anything.
TEST_F(StageTest, TheZipExtractedIsTheZipChecked) {
  MakeZip(zip, {{"q.exe", StandIn("version 0.2.0")}});
  const std::string checked = Sum(zip);
  MakeZip(zip, {{"q.exe", StandIn("version 0.2.0") + "\nswapped"}});
  auto swapped = Stage(CancelToken(), zip, checked, target, "0.2.0");
  ASSERT_FALSE(swapped);
  EXPECT_TRUE(swapped.error().Is(Sentinel::ChecksumMismatch)) << swapped.error().Text();
  EXPECT_TRUE(swapped.error().RefusesVersion());
  EXPECT_FALSE(fs::exists(Root()));

  for (const std::string& bad : {std::string("../../x"), std::string(63, 'a'), std::string(64, 'g'), std::string()}) {
    auto refused = Stage(CancelToken(), zip, bad, target, "0.2.0");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "bad checksum " + base::Quote(bad));
    EXPECT_TRUE(refused.error().Is(Sentinel::BadChecksum));
    EXPECT_FALSE(fs::exists(Root()));
  }

  // The checksum may be written in capitals, as in a manifest.
  MakeZip(zip, {{"q.exe", StandIn("version 0.2.0")}});
  std::string upper = Sum(zip);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto staged = Stage(CancelToken(), zip, upper, target, "0.2.0");
  ASSERT_TRUE(staged) << staged.error().Text();
}

TEST_F(StageTest, ResumesTheNewestCompleteVersionAndCleansTheRest) {
  for (const char* version : {"0.2.0", "0.3.0", "v0.3.0", "0.0.9"}) WriteText(Root() / version / "quillmere", version);
  fs::create_directories(Root() / "0.4.0");  // incomplete: no program
  WriteText(Root() / "junk" / "quillmere", "junk");
  WriteText(dir.path() / "app" / ".quillmere.old-4242", "older program");
  WriteText(dir.path() / "app" / "other.old-4242", "not ours");
  fs::permissions(Root(), fs::perms::owner_all);  // as staging creates it

  auto found = Resume(CancelToken(), target, "0.1.38");
  EXPECT_EQ(found.version, "0.3.0");  // "0.3.0" is listed before "v0.3.0"
  EXPECT_EQ(found.program, Root() / "0.3.0" / "quillmere");
  EXPECT_EQ(Resume(CancelToken(), target, "0.3.0").version, "");
  EXPECT_EQ(Resume(CancelToken(), target, "dev").version, "");

  CleanLeftovers(target, found.program.parent_path());
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(Root()), fs::directory_iterator()),
            std::vector<fs::path>{Root() / "0.3.0"});
  EXPECT_FALSE(fs::exists(dir.path() / "app" / ".quillmere.old-4242"));
  EXPECT_TRUE(fs::exists(dir.path() / "app" / "other.old-4242"));
  EXPECT_TRUE(fs::exists(target));

  CleanLeftovers(target, {});
  EXPECT_FALSE(fs::exists(Root()));
}

TEST_F(StageTest, InstallSwapsTheProgramAndKeepsTheOldOneBesideIt) {
  const std::string program = StandIn("version 0.2.0");
  MakeZip(zip, {{"Quillmere.exe", program}});
  auto staged = Stage(CancelToken(), zip, Sum(zip), target, "0.2.0");
  ASSERT_TRUE(staged) << staged.error().Text();
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

  auto installed = Install(*staged, target);
  ASSERT_TRUE(installed) << installed.error().Text();
  const fs::path aside = dir.path() / "app" / (".quillmere.old-" + std::to_string(base::ProcessID()));
  EXPECT_EQ(ReadText(target), program);
  EXPECT_EQ(testing::Mode(target), 0750u);
  EXPECT_EQ(ReadText(aside), "the old program");
  EXPECT_FALSE(fs::exists(Root()));

  // The next start removes the old program.
  CleanLeftovers(target, {});
  EXPECT_FALSE(fs::exists(aside));

  // A staged program that cannot be moved into place leaves the installed one where it was.
  auto failed = Install(Root() / "0.3.0" / "quillmere", target);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("move quillmere: ")) << failed.error().Text();
  EXPECT_EQ(ReadText(target), program);
  EXPECT_FALSE(fs::exists(aside));
}

// Staged programs are run and installed: a stage folder that another user could write into is
// never staged into, adopted or cleaned.
TEST_F(StageTest, AStageRootOthersCanReachIsNeverUsed) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    bool otherOwner;
    std::string error;
  } cases[] = {
      {"open to everyone", false, "is open to other users (mode 0777)"},
      {"another user's", true, "belongs to another user"},
  };
  MakeZip(zip, {{"q.exe", StandIn("version 0.2.0")}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.otherOwner && !root) GTEST_SKIP() << "only root can give a folder to another user";
    fs::remove_all(Root());
    WriteText(Root() / "0.3.0" / "quillmere", "planted");
    ASSERT_EQ(::chmod(Root().c_str(), c.otherOwner ? 0700 : 0777), 0);
    if (c.otherOwner) {
      ASSERT_EQ(::chown(Root().c_str(), 65534, 65534), 0);
    }

    EXPECT_EQ(Resume(CancelToken(), target, "0.1.38").version, "");
    CleanLeftovers(target, {});
    EXPECT_EQ(ReadText(Root() / "0.3.0" / "quillmere"), "planted");

    auto staged = Stage(CancelToken(), zip, Sum(zip), target, "0.2.0");
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().Text(), "stage folder " + Root().string() + " " + c.error);
    EXPECT_FALSE(fs::exists(Root() / "0.2.0"));
  }
}

// Where the program's own folder cannot be written, staging uses the user's cache folder, and
// without one it does not happen: never in a temporary folder shared with other users.
TEST_F(StageTest, ElsewhereOnlyInTheUsersCacheFolder) {
  MakeZip(zip, {{"q.exe", StandIn("version 0.2.0")}});
  const fs::path stuck = dir.path() / "gone" / "quillmere";
  const fs::path temp = dir.path() / "temp";
  fs::create_directories(temp);
  testing::ScopedEnv tmp("TMPDIR", temp.string());
  {
    testing::ScopedEnv cache("XDG_CACHE_HOME", (dir.path() / "cache").string());
    auto staged = Stage(CancelToken(), zip, Sum(zip), stuck, "0.2.0");
    ASSERT_TRUE(staged) << staged.error().Text();
    EXPECT_EQ(*staged, dir.path() / "cache" / "Quillmere" / "updates" / "staged" / "0.2.0" / "quillmere");
  }
  testing::ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
  testing::ScopedEnv home("HOME", std::nullopt);
  auto staged = Stage(CancelToken(), zip, Sum(zip), stuck, "0.2.0");
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().Text(), "no folder to stage the update in");
  EXPECT_TRUE(fs::is_empty(temp));
  EXPECT_EQ(Resume(CancelToken(), stuck, "0.1.38").version, "");
}

// When the new program cannot be moved into place and the old one cannot be moved back either,
// the error tells both, and where the old program now is.
TEST_F(StageTest, AnInstallThatCannotBeUndoneSaysSo) {
  MakeZip(zip, {{"q.exe", StandIn("version 0.2.0")}});
  auto staged = Stage(CancelToken(), zip, Sum(zip), target, "0.2.0");
  ASSERT_TRUE(staged) << staged.error().Text();
  const fs::path aside = dir.path() / "app" / (".quillmere.old-" + std::to_string(base::ProcessID()));
  int renames = 0;
  // The old program moves aside; every later rename fails.
  auto failing = [&](const fs::path& from, const fs::path& to) -> std::optional<platform::RenameFailure> {
    if (++renames == 1) return platform::Rename(from, to);
    return platform::RenameFailure{"rename " + from.filename().string() + ": Input/output error"};
  };
  auto failed = InstallWith(failing, *staged, target);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(),
            "move quillmere: rename quillmere: Input/output error; moving the old program back failed too: "
            "rename " + aside.filename().string() + ": Input/output error; the program file " + target.string() +
                " is gone, the old program is at " + aside.string());
  EXPECT_EQ(renames, 3);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(ReadText(aside), "the old program");
  EXPECT_TRUE(fs::exists(*staged)) << "the staged version stays staged";
}

TEST_F(StageTest, StuckTellsWhySelfUpdateIsImpossible) {
  EXPECT_EQ(Stuck({}), "unsupported");
  EXPECT_EQ(Stuck(target), "");
  EXPECT_EQ(Stuck(dir.path() / "gone" / "quillmere"), "not-writable");
  EXPECT_TRUE(Writable(target.parent_path()));
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
  EXPECT_FALSE(NeedsAdmin(target));

  auto self = Target();
  ASSERT_TRUE(self) << self.error().Text();
  EXPECT_EQ(*self, fs::canonical("/proc/self/exe"));

  // A folder without write permission (root writes into those anyway).
  if (::geteuid() != 0) {
    fs::permissions(target.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(Stuck(target), "not-writable");
    fs::permissions(target.parent_path(), fs::perms::owner_all);
  }
}

}  // namespace
}  // namespace quillmere::update
