#include "app/cli.hpp"

#include <gtest/gtest.h>

namespace quillmere::app {
namespace {

using V = std::vector<std::string>;

TEST(CommandLine, FormsInOrder) {
  EXPECT_TRUE(std::holds_alternative<PrintVersion>(ParseCommandLine(V{"--version"})));
  EXPECT_TRUE(std::holds_alternative<PrintVersion>(ParseCommandLine(V{"--version", "a", "b"})));
  auto write = ParseCommandLine(V{"--version", "out.txt"});
  ASSERT_TRUE(std::holds_alternative<WriteVersion>(write));
  EXPECT_EQ(std::get<WriteVersion>(write).file, "out.txt");

  // "--version" counts only as the first argument: this is a normal background start.
  auto late = ParseCommandLine(V{"--background", "--version"});
  ASSERT_TRUE(std::holds_alternative<Start>(late));
  EXPECT_TRUE(std::get<Start>(late).background);
  EXPECT_EQ(std::get<Start>(late).args, V{"--version"});

  auto probe = ParseCommandLine(V{"--probe-pid", "42", "--background"});
  ASSERT_TRUE(std::holds_alternative<ProbePidForm>(probe));
  EXPECT_EQ(std::get<ProbePidForm>(probe).pid, "42");
  EXPECT_TRUE(std::holds_alternative<Start>(ParseCommandLine(V{"--probe-pid"})));
  EXPECT_TRUE(std::holds_alternative<Start>(ParseCommandLine(V{"--probe-pid", "1", "2"})));

  EXPECT_TRUE(std::holds_alternative<DiagnoseFocusForm>(ParseCommandLine(V{"--diagnose-focus"})));
  EXPECT_TRUE(std::get<Start>(ParseCommandLine(V{"--background", "--diagnose"})).diagnose);
  EXPECT_FALSE(std::get<Start>(ParseCommandLine(V{"--diagnose", "x"})).diagnose);

  auto plain = ParseCommandLine(V{});
  ASSERT_TRUE(std::holds_alternative<Start>(plain));
  EXPECT_FALSE(std::get<Start>(plain).background);
}

}  // namespace
}  // namespace quillmere::app
