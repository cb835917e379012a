#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <thread>

#include "base/text.hpp"
#include "support/fixtures.hpp"
#include "update/release_server.hpp"
#include "update/update.hpp"

namespace quillmere::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::CancelToken;
using testing::ReleaseServer;
using testing::TempDir;
using Fault = ReleaseServer::Fault;

std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[sizeof digest * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

std::string RandomBytes(std::size_t n) {
  std::mt19937 gen(7);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// A release server with one file, an asset describing it and a client with short waits.
class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() {
    server.SetFile(bytes);
    asset.url = server.FileURL();
    asset.sha256 = Sha256Hex(bytes);
    asset.size = static_cast<std::int64_t>(bytes.size());
    client.version = "0.1.38";
    client.watchdog = 200ms;
    client.retryWaits = {10ms, 10ms, 10ms};
  }

  fs::path Partial() const { return dir.path() / PartialName("app.zip", asset.sha256); }
  std::expected<fs::path, Error> Fetch(const CancelToken& cancel = CancelToken()) {
    const std::vector<fs::path> folders{dir.path()};
    return client.Download(cancel, [this](std::int64_t done, std::int64_t total) { calls.emplace_back(done, total); },
                           asset, folders);
  }

  const std::string bytes = RandomBytes(300 * 1024);
  ReleaseServer server;
  TempDir dir;
  Asset asset;
  Client client;
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
};

TEST_F(DownloadTest, FetchesVerifiesAndThenReusesTheFinishedFile) {
  auto path = Fetch();
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, dir.path() / "app.zip");
  EXPECT_EQ(testing::ReadText(*path), bytes);
  EXPECT_FALSE(fs::exists(Partial()));
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), std::make_pair(asset.size, asset.size));
  const auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].range, "");
  EXPECT_EQ(seen[0].agent, "Quillmere/0.1.38");

  // A second download finds the file with the right checksum and sends nothing; the checksum
  // in the manifest may be written in capitals.
  for (char& c : asset.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto again = Fetch();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, *path);
  EXPECT_EQ(server.Downloads(), 1u);
}

TEST_F(DownloadTest, ResumesAPartialFileByRange) {
  struct Case {
    const char* name;
    std::size_t have;     // bytes already in the partial file
    bool corrupt;         // those bytes are wrong
    Fault fault;
    std::string range;    // the Range header sent
    bool ok;
    std::int64_t firstDone;  // the first progress report, -1 when nothing is transferred
  } cases[] = {
      {"resumed", 100000, false, Fault::None, "bytes=100000-", true, 100001},
      {"server ignores Range: starts over", 100000, false, Fault::IgnoreRange, "bytes=100000-", true, 1},
      {"complete partial: 416, nothing transferred", 300 * 1024, false, Fault::None, "bytes=307200-", true, -1},
      {"complete but wrong: 416, then checksum", 300 * 1024, true, Fault::None, "bytes=307200-", false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path() / "app.zip");
    calls.clear();
    std::string have = bytes.substr(0, c.have);
    if (c.corrupt) have[10] ^= 1;
    testing::WriteText(Partial(), have);
    if (c.fault != Fault::None) server.Queue(c.fault);
    const std::size_t before = server.Downloads();

    auto path = Fetch();
    EXPECT_EQ(server.Downloads(), before + 1);
    EXPECT_EQ(server.Requests().back().range, c.range);
    if (c.firstDone < 0) {
      EXPECT_TRUE(calls.empty());
    } else {
      ASSERT_FALSE(calls.empty());
      EXPECT_GE(calls.front().first, c.firstDone);
      EXPECT_LT(calls.front().first, c.firstDone + 65536);
      EXPECT_EQ(calls.front().second, asset.size);
    }
    if (c.ok) {
      ASSERT_TRUE(path) << path.error().Text();
      EXPECT_EQ(testing::ReadText(*path), bytes);
    } else {
      ASSERT_FALSE(path);
      EXPECT_TRUE(path.error().Is(Sentinel::ChecksumMismatch));
      EXPECT_EQ(path.error().Text(), "checksum mismatch");
      EXPECT_FALSE(fs::exists(dir.path() / "app.zip"));
    }
    EXPECT_FALSE(fs::exists(Partial()));
  }
}

TEST_F(DownloadTest, NetworkFailuresAreRetriedAndKeepThePartialFile) {
  struct Case {
    const char* name;
    std::vector<std::pair<Fault, int>> faults;
    std::string error;  // "" for success
    bool net;
    bool partialKept;
    std::size_t requests;
    std::string lastRange;
  } cases[] = {
      {"404 is final and deletes the partial file", {{Fault::Status, 404}}, "HTTP 404", false, false, 1, ""},
      {"503 once, then served", {{Fault::Status, 503}}, "", false, false, 2, ""},
      {"503 four times", {{Fault::Status, 503}, {Fault::Status, 503}, {Fault::Status, 503}, {Fault::Status, 503}},
       "app.zip: HTTP 503", true, true, 4, ""},
      {"stall once, then resumed", {{Fault::Stall, 0}}, "", false, false, 2, "bytes=1024-"},
      {"stall four times",
       {{Fault::Stall, 0}, {Fault::Stall, 0}, {Fault::Stall, 0}, {Fault::Stall, 0}},
       "app.zip: no data for 200ms", true, true, 4, "bytes=3072-"},
      {"cut short once, then resumed", {{Fault::CutShort, 0}}, "", false, false, 2, "bytes=153600-"},
      {"cut short four times",
       {{Fault::CutShort, 0}, {Fault::CutShort, 0}, {Fault::CutShort, 0}, {Fault::CutShort, 0}},
       "app.zip: unexpected EOF", true, true, 4, "bytes=268800-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove_all(entry.path());
    for (const auto& [fault, status] : c.faults) server.Queue(fault, status);
    const std::size_t before = server.Downloads();

    auto path = Fetch();
    EXPECT_EQ(server.Downloads() - before, c.requests);
    EXPECT_EQ(server.Requests().back().range, c.lastRange);
    if (c.error.empty()) {
      ASSERT_TRUE(path) << path.error().Text();
      EXPECT_EQ(testing::ReadText(*path), bytes);
      continue;
    }
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().Text(), c.error);
    EXPECT_EQ(path.error().Net(), c.net);
    EXPECT_FALSE(path.error().RefusesVersion()) << "tried again at the next check";
    if (c.net) {
      EXPECT_EQ(path.error().net->File, "app.zip");
    }
    EXPECT_EQ(fs::exists(Partial()), c.partialKept);
    EXPECT_FALSE(fs::exists(dir.path() / "app.zip"));
  }
}

TEST_F(DownloadTest, MoreThanTheSizeIsRefused) {
  const std::string big = bytes.substr(0, 1001);
  server.SetFile(big);
  asset.size = 1000;
  asset.sha256 = Sha256Hex(big);
  // With a length the reply is refused before its body is read; without one, at byte 1001.
  for (Fault fault : {Fault::None, Fault::NoLength}) {
    server.Queue(fault);
    calls.clear();
    auto path = Fetch();
    ASSERT_FALSE(path);
    EXPECT_TRUE(path.error().Is(Sentinel::InstallerTooLarge));
    EXPECT_EQ(path.error().Text(), "installer too large");
    EXPECT_FALSE(path.error().Net());
    EXPECT_FALSE(fs::exists(Partial()));
  }

  // Without a length and without a size the download just runs to its end.
  server.Queue(Fault::NoLength);
  asset.size = 0;
  calls.clear();
  auto path = Fetch();
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(calls.back(), std::make_pair(std::int64_t{1001}, std::int64_t{-1}));
}

TEST_F(DownloadTest, BadNamesChecksumsAndFolders) {
  Asset bad = asset;
  bad.file = "..";
  bad.url = "/";
  const std::vector<fs::path> folders{dir.path()};
  auto e = client.Download(CancelToken(), nullptr, bad, folders);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "bad installer name \"..\"");

  // "file" may not lead elsewhere: only its last segment names the download.
  bad = asset;
  bad.file = "../../elsewhere/app.zip";
  auto named = client.Download(CancelToken(), nullptr, bad, folders);
  ASSERT_TRUE(named) << named.error().Text();
  EXPECT_EQ(*named, dir.path() / "app.zip");

  // The checksum names the partial file; one that is not a SHA-256 is refused up front, and
  // refuses its version, which could never be downloaded.
  for (const std::string& sum : {std::string("../../../../tmp/x"), std::string(63, 'a'), std::string(65, 'a'),
                                std::string(63, 'a') + "/", std::string(64, 'g'), std::string()}) {
    bad = asset;
    bad.sha256 = sum;
    e = client.Download(CancelToken(), nullptr, bad, folders);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Text(), "bad checksum " + base::Quote(sum));
    EXPECT_TRUE(e.error().Is(Sentinel::BadChecksum));
    EXPECT_TRUE(e.error().RefusesVersion());
    EXPECT_FALSE(e.error().Net());
  }
  EXPECT_EQ(server.Downloads(), 1u);

  e = client.Download(CancelToken(), nullptr, asset, {});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "no download folder");

  // A folder that cannot be created is passed over for the next one.
  testing::WriteText(dir.path() / "blocker", "a file");
  fs::remove(dir.path() / "app.zip");
  const std::vector<fs::path> two{dir.path() / "blocker" / "sub", dir.path() / "second"};
  auto path = client.Download(CancelToken(), nullptr, asset, two);
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, dir.path() / "second" / "app.zip");
  EXPECT_EQ(testing::Mode(dir.path() / "second"), 0700u);

  // A wrong checksum deletes what was fetched.
  fs::remove_all(dir.path() / "second");
  bad = asset;
  bad.sha256 = std::string(64, 'a');
  e = client.Download(CancelToken(), nullptr, bad, folders);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Is(Sentinel::ChecksumMismatch));
  EXPECT_TRUE(e.error().RefusesVersion());
  EXPECT_FALSE(fs::exists(dir.path() / PartialName("app.zip", bad.sha256)));
  EXPECT_FALSE(fs::exists(dir.path() / "app.zip"));
}

TEST_F(DownloadTest, CancellingEndsTransfersAndWaitsAndKeepsThePartialFile) {
  client.watchdog = 10s;
  client.retryWaits = {10s, 10s, 10s};
  for (Fault fault : {Fault::Stall, Fault::Status}) {
    SCOPED_TRACE(static_cast<int>(fault));
    server.Queue(fault, 503);
    CancelToken token;
    std::jthread canceller([&] {
      std::this_thread::sleep_for(300ms);
      token.Cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto path = Fetch(token);
    ASSERT_FALSE(path);
    EXPECT_TRUE(path.error().Canceled()) << path.error().Text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(fs::exists(Partial()));
  }
}

TEST(Folders, PerUserFoldersOnlyAndDownloadsWhenItExists) {
  TempDir home;
  using testing::ScopedEnv;
  // A temporary folder is shared with other users: it never holds a download.
  fs::create_directories(home.path() / "tmp");
  ScopedEnv tmp("TMPDIR", (home.path() / "tmp").string());
  {
    ScopedEnv cache("XDG_CACHE_HOME", (home.path() / "cache").string());
    ScopedEnv user("HOME", home.path().string());
    const std::vector<fs::path> cacheDirs{home.path() / "cache" / "Quillmere" / "updates"};
    EXPECT_EQ(CacheDirs(), cacheDirs);
    EXPECT_EQ(Dirs(), cacheDirs);  // no Downloads folder yet
    fs::create_directories(home.path() / "Downloads");
    EXPECT_EQ(Dirs(), (std::vector<fs::path>{home.path() / "Downloads", cacheDirs[0]}));
  }
  // Without $XDG_CACHE_HOME the cache is ~/.cache; without a home folder there is none.
  ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
  {
    ScopedEnv user("HOME", home.path().string());
    EXPECT_EQ(CacheDirs(), std::vector<fs::path>{home.path() / ".cache" / "Quillmere" / "updates"});
  }
  ScopedEnv user("HOME", std::nullopt);
  EXPECT_EQ(CacheDirs(), std::vector<fs::path>{});
  EXPECT_EQ(Dirs(), std::vector<fs::path>{});
}

// A folder that another user could write into, or read from, is never downloaded into; the
// user's own Downloads folder may be readable by others, as it usually is.
TEST_F(DownloadTest, FoldersOthersCanReachAreRefused) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    unsigned mode;
    bool otherOwner;  // owned by uid 65534
    bool downloads;   // the folder is ~/Downloads
    std::string error;  // "" when the folder is used
  } cases[] = {
      {"private", 0700, false, false, ""},
      {"open to everyone", 0777, false, false, "is open to other users (mode 0777)"},
      {"readable by the group", 0750, false, false, "is open to other users (mode 0750)"},
      {"Downloads readable by others", 0755, false, true, ""},
      {"Downloads writable by others", 0777, false, true, "is open to other users (mode 0777)"},
      {"another user's (last: needs root)", 0700, true, false, "belongs to another user"},
  };
  testing::ScopedEnv home("HOME", dir.path().string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.otherOwner && !root) GTEST_SKIP() << "only root can give a folder to another user";
    const fs::path folder = dir.path() / (c.downloads ? "Downloads" : "cache");
    fs::remove_all(folder);
    fs::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    if (c.otherOwner) {
      ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    }
    const std::size_t before = server.Downloads();

    const std::vector<fs::path> folders{folder};
    auto path = client.Download(CancelToken(), nullptr, asset, folders);
    if (c.error.empty()) {
      ASSERT_TRUE(path) << path.error().Text();
      EXPECT_EQ(*path, folder / "app.zip");
      continue;
    }
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().Text(), "download folder " + folder.string() + " " + c.error);
    EXPECT_EQ(server.Downloads(), before) << "nothing is fetched";
    EXPECT_TRUE(fs::is_empty(folder));

    // The next folder of the list is taken instead.
    const std::vector<fs::path> two{folder, dir.path() / "own"};
    auto next = client.Download(CancelToken(), nullptr, asset, two);
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_EQ(*next, dir.path() / "own" / "app.zip");
    fs::remove_all(dir.path() / "own");
  }
}

TEST_F(DownloadTest, APartialFileThatIsALinkIsNeverFollowed) {
  const fs::path victim = dir.path() / "victim";
  testing::WriteText(victim, "someone else's file");
  fs::create_symlink(victim, Partial());
  auto path = Fetch();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Text(), "open " + Partial().string() + ": the file is a symbolic link");
  EXPECT_EQ(testing::ReadText(victim), "someone else's file");
  EXPECT_TRUE(fs::is_symlink(Partial()));
  EXPECT_EQ(server.Downloads(), 0u);
}

// Two instances of the program (each with its own settings file) may download the same asset
// at once: the second never writes into the first one's partial file.
TEST_F(DownloadTest, ASecondDownloadOfTheSameFileWaitsForTheFirst) {
  // Held by another process the whole time: this round is skipped, the partial file untouched.
  testing::WriteText(Partial(), bytes.substr(0, 1000));
  {
    const int held = ::open(Partial().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    auto path = Fetch();
    ::close(held);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().Text(), "app.zip: another download of this file is running");
    EXPECT_TRUE(path.error().Net());
    EXPECT_EQ(server.Downloads(), 0u);
    EXPECT_EQ(testing::ReadText(Partial()), bytes.substr(0, 1000));
  }

  // Two downloads at once: the first stalls, resumes and finishes; the second, started while
  // the first runs, waits and then takes the finished file without fetching anything.
  fs::remove(Partial());
  server.Queue(Fault::Stall);
  Client second = client;
  second.retryWaits = {1s, 2s, 5s};
  std::optional<std::expected<fs::path, Error>> other;
  std::jthread otherThread;
  std::atomic<bool> started{false};
  const std::vector<fs::path> folders{dir.path()};
  auto path = client.Download(CancelToken(), [&](std::int64_t, std::int64_t) {
    if (started.exchange(true)) return;
    otherThread = std::jthread([&] { other = second.Download(CancelToken(), nullptr, asset, folders); });
  }, asset, folders);
  ASSERT_TRUE(path) << path.error().Text();
  otherThread.join();
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(*other) << (*other).error().Text();
  EXPECT_EQ(**other, *path);
  EXPECT_EQ(testing::ReadText(*path), bytes);
  EXPECT_EQ(server.Downloads(), 2u) << "the first download's stalled attempt and its resumption only";
}

// Downloading never replaces a file the user already has under the same name.
TEST_F(DownloadTest, AnExistingFileOfTheSameNameIsKept) {
  struct Case {
    const char* name;
    std::string file;                  // the asset's file name
    std::vector<std::string> present;  // files already there, each with other content
    std::string want;
  } cases[] = {
      {"free name", "app.zip", {}, "app.zip"},
      {"taken once", "app.zip", {"app.zip"}, "app (1).zip"},
      {"taken twice", "app.zip", {"app.zip", "app (1).zip"}, "app (2).zip"},
      {"only the numbered one taken", "app.zip", {"app (1).zip"}, "app.zip"},
      {"no extension", "Quillmere", {"Quillmere"}, "Quillmere (1)"},
      {"two dots", "Quillmere-1.2.3.zip", {"Quillmere-1.2.3.zip"}, "Quillmere-1.2.3 (1).zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir.path() / "downloads";
    fs::remove_all(folder);
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
    for (const std::string& name : c.present) testing::WriteText(folder / name, "the user's own " + name);
    Asset named = asset;
    named.file = c.file;
    const std::vector<fs::path> folders{folder};
    auto path = client.Download(CancelToken(), nullptr, named, folders);
    ASSERT_TRUE(path) << path.error().Text();
    EXPECT_EQ(*path, folder / c.want);
    EXPECT_EQ(testing::ReadText(*path), bytes);
    for (const std::string& name : c.present) EXPECT_EQ(testing::ReadText(folder / name), "the user's own " + name);

    // Asked again, the finished file is found under its new name.
    const std::size_t before = server.Downloads();
    auto again = client.Download(CancelToken(), nullptr, named, folders);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(*again, *path);
    EXPECT_EQ(server.Downloads(), before);
  }
}

}  // namespace
}  // namespace quillmere::update
