// Processes as capture sees them: executables, other users' processes, command lines, and the
// editors that hide their text.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "../../support/fixtures.hpp"
#include "capture/linux/process.hpp"
#include "x11_fixture.hpp"

namespace quillmere::capture::linux_x11 {
namespace {

using testing::x11::Child;
using testing::x11::PollFor;

TEST(HiddenTextEditor, KnowsTheEditorsByProgramAndCommandLine) {
  struct Case {
    std::string app;
    std::vector<std::string> args;
    std::optional<bool> want;
  };
  const std::vector<Case> cases = {
      {"/usr/share/code/code", {"/usr/share/code/code", "--unity-launch"}, true},
      {"/usr/share/code-insiders/code-insiders", {}, true},
      {"/usr/bin/codium", {}, true},
      {"/opt/cursor/cursor", {}, true},
      {"/opt/Windsurf/windsurf", {}, true},
      {"/usr/bin/zed", {}, true},
      {"/usr/lib/zed/zed-editor", {}, true},
      {"/opt/sublime_text/sublime_text", {}, true},
      // JetBrains' own launchers.
      {"/opt/idea-IC-233/bin/idea", {}, false},
      {"/opt/pycharm/bin/pycharm", {}, false},
      {"/opt/android-studio/bin/studio", {}, false},
      // A bundled runtime running an IDE, known by its arguments.
      {"/opt/pycharm-2023.3/jbr/bin/java",
       {"/opt/pycharm-2023.3/jbr/bin/java", "-classpath", "/opt/pycharm-2023.3/lib/app.jar",
        "-Didea.platform.prefix=PyCharmCore", "com.intellij.idea.Main"},
       false},
      {"/usr/lib/jvm/java-17/bin/java",
       {"java", "-Xmx2g", "-cp", "/home/u/.local/share/JetBrains/Toolbox/apps/rider/lib/x.jar"},
       false},
      {"/usr/lib/jvm/java-17/bin/java", {"java", "-jar", "/opt/idea-IU-241/lib/boot.jar"}, false},
      {"/opt/goland/jbr/bin/java", {"java", "-Dsplash=/opt/GoLand/bin/splash.png", "com.jetbrains.GoLand"}, false},
      // Other Java programs, and names that only contain the short ones.
      {"/usr/bin/java", {"java", "-jar", "/opt/minecraft/launcher.jar"}, std::nullopt},
      {"/usr/bin/java", {"java", "-jar", "/home/u/ideas/rideshare.jar"}, std::nullopt},
      {"/usr/bin/java", {}, std::nullopt},
      // A name is the file name exactly.
      {"/usr/bin/code-oss-helper", {}, std::nullopt},
      {"/usr/bin/Code", {}, std::nullopt},
      {"/usr/bin/mousepad", {"mousepad", "idea.txt"}, std::nullopt},
      {"", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HiddenTextEditor(c.app, c.args), c.want) << c.app << " " << (c.args.empty() ? "" : c.args.back());
  }
}

TEST(Processes, ExecutableAndCommandLineOfARunningProgram) {
  testing::TempDir dir;
  // A copy of sleep, deleted while it runs: its path is still known, without the kernel's mark.
  const auto program = dir / "quillmere-sleeper";
  std::filesystem::copy_file("/bin/sleep", program);
  Child child({program.string(), "30", "1s"});
  ASSERT_GT(child.pid(), 0);
  // The parent may go on while the kernel still sets up the new program's arguments.
  ASSERT_TRUE(PollFor([&] {
    return ExecutablePath(child.pid()) == program.string() && !CommandLine(child.pid()).empty();
  }))
      << ExecutablePath(child.pid()) << " is not " << program;
  EXPECT_EQ(CommandLine(child.pid()), (std::vector<std::string>{program.string(), "30", "1s"}));
  std::filesystem::remove(program);
  EXPECT_EQ(ExecutablePath(child.pid()), program.string());
  EXPECT_FALSE(Elevated(child.pid()));

  // A Java runtime is told apart by its arguments, read from the process.
  EXPECT_EQ(HiddenTextEditor(child.pid(), "/usr/bin/java"), std::nullopt);
}

TEST(Processes, UnknownProcessesGiveNothing) {
  for (std::int32_t pid : {0, -4, 0x7ffffff0}) {
    EXPECT_EQ(ExecutablePath(pid), "") << pid;
    EXPECT_TRUE(CommandLine(pid).empty()) << pid;
    EXPECT_FALSE(Elevated(pid)) << pid;
  }
}

// Another user's process counts as elevated for an ordinary user, never for root.
TEST(Processes, AnotherUsersProcessIsElevatedUnlessWeAreRoot) {
  const pid_t ours = ::getpid();
  if (::geteuid() != 0) {
    EXPECT_FALSE(Elevated(ours));
    GTEST_SKIP() << "needs root to run as another user";
  }
  EXPECT_FALSE(Elevated(1));
  // A child that becomes "nobody" sees us (root) as elevated, and itself not. It answers through
  // a pipe (a sanitizer may change a child's exit status).
  int answer[2];
  ASSERT_EQ(::pipe(answer), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(answer[0]);
    char verdict = 'u';
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) verdict = Elevated(ours) && !Elevated(::getpid()) ? 'y' : 'n';
    [[maybe_unused]] auto n = ::write(answer[1], &verdict, 1);
    ::_exit(0);
  }
  ::close(answer[1]);
  char verdict = '-';
  EXPECT_EQ(::read(answer[0], &verdict, 1), 1);
  ::close(answer[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(verdict, 'y') << "u: could not become nobody, n: wrong answer";
}

}  // namespace
}  // namespace quillmere::capture::linux_x11
