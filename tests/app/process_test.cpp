// The program as a real process: the one-shot forms, start-up, the single instance.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "support/fixtures.hpp"
#include "support/process.hpp"

namespace quillmere::app {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::ReadText;
using testing::TempDir;

const std::string kProgram = QUILLMERE_PROGRAM;
constexpr auto kStartLimit = 30s;  // generous: sanitizer builds on a busy machine start slowly

// A client of the running instance's local socket, as any program of the user could be.
class SocketClient {
 public:
  explicit SocketClient(const std::filesystem::path& path)
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~SocketClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;

  bool connected() const { return connected_; }

  bool Send(const std::string& data) {
    for (std::size_t sent = 0; sent < data.size();) {
      const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // What the instance sends until it closes the connection; nullopt when it keeps it open
  // past the limit.
  std::optional<std::string> ReadToEnd(std::chrono::milliseconds limit) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
        return std::nullopt;
      }
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        got.append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || errno == ECONNRESET) {
        return got;
      } else if (errno != EINTR && errno != EAGAIN) {
        ADD_FAILURE() << "recv: " << std::strerror(errno);
        return got;
      }
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

// A private home for the program: its own configuration and runtime folders.
class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest() {
    std::filesystem::create_directories(dir / "runtime");
    std::filesystem::permissions(dir / "runtime", std::filesystem::perms::owner_all);
  }
  std::map<std::string, std::optional<std::string>> programEnv(
      std::map<std::string, std::optional<std::string>> extra = {}) const {
    std::map<std::string, std::optional<std::string>> env = {
        {"XDG_CONFIG_HOME", (dir / "config").string()},
        {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
        {"QT_QPA_PLATFORM", "offscreen"},
        {"QUILLMERE_CONFIG", std::nullopt},
        {"VELLUMTIDE_CONFIG", std::nullopt},
        {"QUILLMERE_ENDPOINT", std::nullopt},
        {"QUILLMERE_MODEL", std::nullopt},
    };
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  }
  std::filesystem::path settings() const { return dir / "config" / "Quillmere" / "settings.json"; }

  static void quit(Process& p) {
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(kStartLimit), 0) << p.Err();
  }

  TempDir dir;
};

TEST_F(ProgramTest, VersionForms) {
  Process print(kProgram, {"--version"}, programEnv());
  EXPECT_EQ(print.Wait(kStartLimit), 0);
  EXPECT_EQ(print.Out(), "0.1.38\n");

  const auto file = dir / "version";
  testing::WriteText(file, "something longer than a version");
  std::filesystem::permissions(file, std::filesystem::perms::all);
  Process write(kProgram, {"--version", file.string()}, programEnv());
  EXPECT_EQ(write.Wait(kStartLimit), 0);
  EXPECT_EQ(write.Out(), "");
  EXPECT_EQ(ReadText(file), "0.1.38");
  EXPECT_EQ(testing::Mode(file), 0600u);

  // A PID that is not one is refused before any desktop is asked (none is needed here).
  Process probe(kProgram, {"--probe-pid", "0"}, programEnv({{"DISPLAY", std::nullopt}}));
  EXPECT_EQ(probe.Wait(kStartLimit), 2);
  EXPECT_EQ(probe.Err(), "Invalid process ID\n");
  Process noDesktop(kProgram, {"--probe-pid", "1"}, programEnv({{"DISPLAY", std::nullopt}}));
  EXPECT_EQ(noDesktop.Wait(kStartLimit), 1);
  EXPECT_FALSE(noDesktop.Err().empty());
  EXPECT_EQ(noDesktop.Out(), "");
}

TEST_F(ProgramTest, WithoutASettingsFolderTheStartEnds) {
  Process p(kProgram, {}, programEnv({{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}}));
  EXPECT_EQ(p.Wait(kStartLimit), 1);
  EXPECT_EQ(p.Err(), "neither $XDG_CONFIG_HOME nor $HOME are defined\n");

  // A carry-over that fails ends it too: the earlier settings file cannot be read.
  std::filesystem::create_directories(dir / "config" / "Vellumtide" / "settings.json");
  Process q(kProgram, {}, programEnv());
  EXPECT_EQ(q.Wait(kStartLimit), 1);
  EXPECT_NE(q.Err().find("Vellumtide/settings.json"), std::string::npos) << q.Err();
}

TEST_F(ProgramTest, BackgroundThenVersionIsANormalStart) {
  Process p(kProgram, {"--background", "--version"}, programEnv());
  ASSERT_TRUE(p.WaitForError("start: Quillmere 0.1.38 (261115) linux/", kStartLimit)) << p.Err();
  EXPECT_EQ(p.Out(), "");
  EXPECT_TRUE(p.Running());
  quit(p);
}

TEST_F(ProgramTest, AnInvalidSettingsFileIsReportedAndKept) {
  testing::WriteText(settings(), R"({"delay_ms": 100})");
  Process p(kProgram, {}, programEnv());
  ASSERT_TRUE(p.WaitForError(
      "Could not read settings: The pause must be between 300 and 5000 ms", kStartLimit))
      << p.Err();
  EXPECT_NE(p.Err().find("pause 800ms"), std::string::npos) << p.Err();
  quit(p);
  EXPECT_EQ(ReadText(settings()), R"({"delay_ms": 100})");
}

TEST_F(ProgramTest, ASecondStartHandsOverToTheFirst) {
  Process first(kProgram, {"--background"}, programEnv());
  ASSERT_TRUE(first.WaitForError("start: settings", kStartLimit)) << first.Err();

  const auto elsewhere = dir / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  Process second(kProgram, {"--some-argument"}, programEnv(), elsewhere.string());
  EXPECT_EQ(second.Wait(kStartLimit), 0) << second.Err();
  EXPECT_EQ(second.Err().find("start:"), std::string::npos) << second.Err();
  EXPECT_TRUE(first.WaitForError("start: second instance started in " + elsewhere.string(),
                                 kStartLimit))
      << first.Err();
  EXPECT_TRUE(first.Running());
  quit(first);

  // Once the first has quit, the next start becomes the first; so it does after a crash.
  Process again(kProgram, {"--background"}, programEnv());
  ASSERT_TRUE(again.WaitForError("start: settings", kStartLimit)) << again.Err();
  again.Signal(SIGKILL);
  EXPECT_EQ(again.Wait(kStartLimit), std::nullopt);
  Process third(kProgram, {"--background", std::string(100000, 'x')}, programEnv());
  ASSERT_TRUE(third.WaitForError("start: settings", kStartLimit)) << third.Err();
  // A start with arguments too long for the hand-over still hands over.
  Process fourth(kProgram, {std::string(100000, 'y')}, programEnv());
  EXPECT_EQ(fourth.Wait(kStartLimit), 0) << fourth.Err();
  EXPECT_TRUE(third.WaitForError("start: second instance", kStartLimit)) << third.Err();
  quit(third);
}

TEST_F(ProgramTest, TheHandOverSocketIsPrivateAndNoClientHoldsItUp) {
  Process first(kProgram, {"--background"}, programEnv());
  ASSERT_TRUE(first.WaitForError("start: settings", kStartLimit)) << first.Err();
  const auto socket = dir / "runtime" / "Quillmere.socket";
  ASSERT_TRUE(std::filesystem::is_socket(socket));
  EXPECT_EQ(testing::Mode(socket), 0600u);

  // Clients that send nothing, half a message, or more than a message's limit without a line
  // break; the last is let go unanswered.
  SocketClient silent(socket), slow(socket), flood(socket);
  ASSERT_TRUE(silent.connected() && slow.connected() && flood.connected()) << std::strerror(errno);
  ASSERT_TRUE(slow.Send(R"({"args":[],"cwd":"/slow)"));
  ASSERT_TRUE(flood.Send(std::string(64 * 1024 + 1, 'x')));
  EXPECT_EQ(flood.ReadToEnd(kStartLimit), "");

  // Meanwhile a later start is heard,
  const auto elsewhere = dir / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  Process second(kProgram, {}, programEnv(), elsewhere.string());
  EXPECT_EQ(second.Wait(kStartLimit), 0) << second.Err();
  EXPECT_TRUE(first.WaitForError("start: second instance started in " + elsewhere.string(),
                                 kStartLimit))
      << first.Err();
  // and the message that came in pieces is taken whole.
  ASSERT_TRUE(slow.Send("/place\"}\n"));
  EXPECT_EQ(slow.ReadToEnd(kStartLimit), "ok\n");
  EXPECT_TRUE(first.WaitForError("start: second instance started in /slow/place", kStartLimit))
      << first.Err();
  EXPECT_TRUE(first.Running());
  quit(first);
}

TEST_F(ProgramTest, AnUnusableLockDoesNotStopTheStart) {
  std::filesystem::create_directories(dir / "runtime" / "Quillmere.lock");
  Process p(kProgram, {"--background"}, programEnv());
  ASSERT_TRUE(p.WaitForError("; starting anyway", kStartLimit)) << p.Err();
  ASSERT_TRUE(p.WaitForError("start: settings", kStartLimit)) << p.Err();
  quit(p);
}

TEST_F(ProgramTest, AnInstanceThatCannotListenStaysTheOnlyOne) {
  struct Case {
    std::string name;
    std::filesystem::path runtime;
    std::string inTheWay;  // a file whose folder takes the socket's place, if any
  } cases[] = {
      {"a runtime folder so deep that no local socket fits in it",
       dir / ("runtime-" + std::string(100, 'r')), ""},
      {"a folder where the socket goes", dir / "short", "Quillmere.socket/in-the-way"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(c.runtime);
    std::filesystem::permissions(c.runtime, std::filesystem::perms::owner_all);
    if (!c.inTheWay.empty()) testing::WriteText(c.runtime / c.inTheWay, "x");
    const auto env = programEnv({{"XDG_RUNTIME_DIR", c.runtime.string()}});
    Process first(kProgram, {"--background"}, env);
    ASSERT_TRUE(first.WaitForError("start: settings", kStartLimit)) << first.Err();
    EXPECT_NE(first.Err().find("start: later starts cannot reach this instance"),
              std::string::npos)
        << first.Err();

    Process second(kProgram, {}, env);
    EXPECT_EQ(second.Wait(kStartLimit), 0) << second.Err();
    EXPECT_EQ(second.Err().find("start:"), std::string::npos) << second.Err();
    EXPECT_NE(second.Err().find("already running"), std::string::npos) << second.Err();
    EXPECT_TRUE(first.Running());
    quit(first);
  }
}

TEST_F(ProgramTest, SeparateSettingsFilesRunSideBySide) {
  Process a(kProgram, {"--background"},
            programEnv({{"QUILLMERE_CONFIG", (dir / "a.json").string()}}));
  Process b(kProgram, {"--background"},
            programEnv({{"QUILLMERE_CONFIG", (dir / "b.json").string()}}));
  ASSERT_TRUE(a.WaitForError("start: settings " + (dir / "a.json").string(), kStartLimit)) << a.Err();
  ASSERT_TRUE(b.WaitForError("start: settings " + (dir / "b.json").string(), kStartLimit)) << b.Err();
  // And a normal start beside them is the first of its own kind.
  Process c(kProgram, {"--background"}, programEnv());
  ASSERT_TRUE(c.WaitForError("start: settings", kStartLimit)) << c.Err();
  EXPECT_TRUE(a.Running());
  EXPECT_TRUE(b.Running());
  quit(a);
  quit(b);
  quit(c);
}

TEST_F(ProgramTest, EndpointOverrideSelectsTheOpenAIProvider) {
  testing::WriteText(settings(), R"({"schema": 2, "provider": "mymemory"})");
  Process p(kProgram, {"--background"},
            programEnv({{"QUILLMERE_ENDPOINT", "http://127.0.0.1:9/v1"}}));
  ASSERT_TRUE(p.WaitForError("provider openai,", kStartLimit)) << p.Err();
  quit(p);
  // The override is not written at start; only a later save for another reason writes it.
  EXPECT_EQ(ReadText(settings()), R"({"schema": 2, "provider": "mymemory"})");
}

TEST_F(ProgramTest, DiagnoseReportsTheRunningInstance) {
  const auto config = (dir / "conf" / "settings.json").string();
  // Without an instance: the static facts and null, exit status 0, no log.
  Process alone(kProgram, {"--diagnose"}, programEnv({{"QUILLMERE_CONFIG", config}}));
  ASSERT_EQ(alone.Wait(kStartLimit), 0) << alone.Err();
  EXPECT_NE(alone.Out().find("\"platform\":\"linux\""), std::string::npos) << alone.Out();
  EXPECT_NE(alone.Out().find("\"running_app\":null"), std::string::npos) << alone.Out();
  EXPECT_FALSE(std::filesystem::exists(dir / "config" / "Quillmere" / "logs"));

  // A background start with no desktop but Qt's offscreen platform starts the bridge, its
  // pairing key beside the settings file in use.
  Process running(kProgram, {"--background"}, programEnv({{"QUILLMERE_CONFIG", config}}));
  ASSERT_TRUE(running.WaitForError("start: settings", kStartLimit)) << running.Err();
  bool listening = false;
  for (int i = 0; i < 300 && !listening; ++i) {
    const auto err = running.Err();
    if (err.find("Browser bridge port unavailable") != std::string::npos) {
      quit(running);
      GTEST_SKIP() << "another program holds the bridge's port: " << err;
    }
    listening = err.find("bridge: listening on 127.0.0.1:48765") != std::string::npos;
    if (!listening) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(listening) << running.Err();
  EXPECT_EQ(ReadText(dir / "conf" / "browser-token").size(), 64u);

  Process asked(kProgram, {"--diagnose"}, programEnv({{"QUILLMERE_CONFIG", config}}));
  ASSERT_EQ(asked.Wait(kStartLimit), 0) << asked.Err();
  EXPECT_NE(asked.Out().find("\"running_app\":{"), std::string::npos) << asked.Out();
  EXPECT_NE(asked.Out().find("\"workers\":"), std::string::npos) << asked.Out();
  quit(running);
}

}  // namespace
}  // namespace quillmere::app
