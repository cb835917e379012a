#include "applog/logfile.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>

#include "support/fixtures.hpp"

namespace quillmere::applog {
namespace {

using testing::ReadText;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteText;

struct Entry {
  std::string name;
  std::string data;
  bool deflated;
};

// Reads every entry of an archive back.
std::vector<Entry> ReadArchive(const std::filesystem::path& path) {
  std::vector<Entry> entries;
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (zip == nullptr) return entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    entries.push_back({st.name, data, st.comp_method == ZIP_CM_DEFLATE});
  }
  zip_close(zip);
  return entries;
}

TEST(LogFile, RotatesBeforeALineWouldPassTwoMebibytes) {
  TempDir dir;
  const auto path = dir / "quillmere.log";
  const std::string old(2'097'000, 'o');
  WriteText(path, old);
  auto writer = rotating::Open(path);
  ASSERT_TRUE(writer) << writer.error();

  const std::string line = std::string(199, 'n') + "\n";
  (*writer)->Write(line);
  EXPECT_EQ(ReadText(path), line);
  EXPECT_EQ(ReadText(dir / "quillmere.log.1"), old);
  EXPECT_EQ(testing::Mode(path), 0600u);

  // A line that fits is appended; one longer than the limit goes whole into a fresh file.
  (*writer)->Write("short\n");
  EXPECT_EQ(ReadText(path), line + "short\n");
  const std::string huge(static_cast<std::size_t>(kRotateAt) + 10, 'h');
  (*writer)->Write(huge);
  EXPECT_EQ(ReadText(path), huge);
  EXPECT_EQ(ReadText(dir / "quillmere.log.1"), line + "short\n");
}

TEST(LogFile, EmptyFileTakesAnOverlongLineWithoutRotating) {
  TempDir dir;
  const auto path = dir / "quillmere.log";
  WriteText(dir / "quillmere.log.1", "the older generation\n");
  auto writer = rotating::Open(path);
  ASSERT_TRUE(writer) << writer.error();
  const std::string huge(static_cast<std::size_t>(kRotateAt) + 1, 'h');
  (*writer)->Write(huge);
  EXPECT_EQ(ReadText(path), huge);
  EXPECT_EQ(ReadText(dir / "quillmere.log.1"), "the older generation\n");
}

TEST(LogFile, ReopenedFileIsForTheUserOnly) {
  TempDir dir;
  const auto path = dir / "quillmere.log";
  WriteText(path, "from an earlier run\n");
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  auto writer = rotating::Open(path);
  ASSERT_TRUE(writer) << writer.error();
  EXPECT_EQ(testing::Mode(path), 0600u);
  (*writer)->Write("next run\n");
  EXPECT_EQ(ReadText(path), "from an earlier run\nnext run\n");
}

TEST(LogFile, StartSendsTheLoggerToTheFileAndStandardError) {
  TempDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
  auto previous = SetSink(nullptr);
  auto path = Start();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, dir / "config" / "Quillmere" / "logs" / "quillmere.log");
  EXPECT_EQ(testing::Mode(dir / "config" / "Quillmere" / "logs"), 0700u);
  Log("test: into the file");
  SetSink(previous);
  const std::string text = ReadText(*path);
  EXPECT_NE(text.find(" test: into the file\n"), std::string::npos) << text;

  // Without a configuration folder the start fails and nothing changes.
  ScopedEnv noConfig("XDG_CONFIG_HOME", std::nullopt), noHome("HOME", std::nullopt);
  EXPECT_FALSE(Start());
}

TEST(LogFile, ChangesWritesALineOnlyWhenTheTopicsTextChanges) {
  testing::LogCapture capture;
  Changes changes;
  for (const char* message : {"stage read", "stage read", "stage translate", "stage read"}) {
    changes.Printf("capture", message);
  }
  changes.Printf("permission", "stage read");  // topics are separate
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].ends_with(" capture: stage read\n"));
  EXPECT_TRUE(lines[1].ends_with(" capture: stage translate\n"));
  EXPECT_TRUE(lines[2].ends_with(" capture: stage read\n"));
  EXPECT_TRUE(lines[3].ends_with(" permission: stage read\n"));
}

TEST(LogFile, ExportPacksTheLogsThenTheEntries) {
  TempDir logs, out;
  const std::vector<std::pair<std::string, std::string>> entries = {{"diagnostics.json", "{\n  \"a\": 1\n}"}};
  const auto at = std::chrono::system_clock::now();

  auto bare = ExportFrom(logs.path(), out.path(), entries, at);
  ASSERT_TRUE(bare) << bare.error();
  auto only = ReadArchive(*bare);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].name, "diagnostics.json");
  const std::string name = bare->filename().string();
  EXPECT_TRUE(name.starts_with("Quillmere-diagnostics-") && name.ends_with(".zip") && name.size() == 41) << name;
  EXPECT_EQ(testing::Mode(*bare), 0600u);

  WriteText(logs / "quillmere.log", "current\n");
  WriteText(logs / "quillmere.log.1", std::string(100000, 'x'));
  auto full = ExportFrom(logs.path(), out.path(), entries, at);  // replaces the archive of the same name
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, *bare);
  EXPECT_EQ(testing::Mode(*full), 0600u);
  auto all = ReadArchive(*full);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "quillmere.log.1");
  EXPECT_EQ(all[0].data, std::string(100000, 'x'));
  EXPECT_EQ(all[1].name, "quillmere.log");
  EXPECT_EQ(all[1].data, "current\n");
  EXPECT_EQ(all[2].name, "diagnostics.json");
  EXPECT_EQ(all[2].data, entries[0].second);
  for (const auto& e : all) EXPECT_TRUE(e.deflated) << e.name;
}

TEST(LogFile, FailedExportLeavesOnlyWhatWasThereBefore) {
  TempDir logs, out;
  const std::vector<std::pair<std::string, std::string>> entries = {{"diagnostics.json", "{}"}};
  const auto at = std::chrono::system_clock::now();
  auto earlier = ExportFrom(logs.path(), out.path(), entries, at);
  ASSERT_TRUE(earlier) << earlier.error();

  // A log that cannot be read aborts the export.
  std::filesystem::create_directory(logs / "quillmere.log");
  struct Case {
    const char* name;
    std::chrono::system_clock::time_point at;
  } cases[] = {
      {"over an archive of the same name", at},
      {"under a new name", at + std::chrono::hours(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ExportFrom(logs.path(), out.path(), entries, c.at));
    std::vector<std::filesystem::path> left;
    for (const auto& file : std::filesystem::directory_iterator(out.path())) left.push_back(file.path());
    EXPECT_EQ(left, std::vector<std::filesystem::path>{*earlier});
    auto kept = ReadArchive(*earlier);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].data, "{}");
  }
  EXPECT_FALSE(ExportFrom(logs.path(), out / "missing", entries, at));
}

TEST(LogFile, ExportFolderPrefersDesktopThenDownloads) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  EXPECT_EQ(ExportFolder(), home.path());
  std::filesystem::create_directory(home / "Downloads");
  EXPECT_EQ(ExportFolder(), home / "Downloads");
  WriteText(home / "Desktop", "a file, not a folder");
  EXPECT_EQ(ExportFolder(), home / "Downloads");
  std::filesystem::remove(home / "Desktop");
  std::filesystem::create_directory(home / "Desktop");
  EXPECT_EQ(ExportFolder(), home / "Desktop");
  ScopedEnv none("HOME", std::nullopt);
  EXPECT_EQ(ExportFolder(), std::filesystem::current_path());
}

}  // namespace
}  // namespace quillmere::applog
