// "--probe-pid" and "--diagnose-focus" over the capture worker and the in-memory desktop.

#include <gtest/gtest.h>

#include <string>

#include "app/diagnose.hpp"
#include "localize/localize.hpp"
#include "support/memory_desktop.hpp"

namespace quillmere::app {
namespace {

using testing::ElementModel;
using testing::MemoryDesktop;
using testing::TextField;

constexpr std::int32_t kPid = 812;

std::function<capture::Reading(std::int32_t)> read(capture::Worker& worker) {
  return [&worker](std::int32_t pid) { return worker.ReadTarget(pid); };
}

class ProbeTest : public ::testing::Test {
 protected:
  ProbeTest() {
    localize::Init();
    localize::SetLocale("en");
    desktop.AddProcess(kPid, "/opt/Éditeur/éditeur");
    desktop.Focus(ElementModel{.pid = kPid, .runtimeId = {42, 9}, .field = field});
  }

  MemoryDesktop desktop;
  std::shared_ptr<TextField> field = TextField::Make("Grüße", 5);
};

TEST_F(ProbeTest, PidsThatAreNotProcessNumbersAreRefusedWithStatusTwo) {
  capture::Worker worker(desktop);
  for (const char* pid : {"0", "-5", "abc", "", "12x", "2147483648", " 812"}) {
    Printed p = ProbePid(pid, read(worker));
    EXPECT_EQ(p.status, 2) << pid;
    EXPECT_EQ(p.err, "Invalid process ID\n") << pid;
    EXPECT_EQ(p.out, "") << pid;
  }
}

TEST_F(ProbeTest, TheOwnerPrintsItsSnapshotAndAnotherProcessIsAMismatch) {
  capture::Worker worker(desktop);
  Printed owner = ProbePid("812", read(worker));
  EXPECT_EQ(owner.status, 0) << owner.err;
  EXPECT_EQ(owner.err, "");
  ASSERT_FALSE(owner.out.empty());
  EXPECT_EQ(owner.out.back(), '\n');
  EXPECT_EQ(owner.out.find('\n'), owner.out.size() - 1);  // one line
  EXPECT_EQ(owner.out.rfind("{\"PID\":812,", 0), 0u) << owner.out;
  EXPECT_NE(owner.out.find("\"Text\":\"Grüße\""), std::string::npos) << owner.out;

  Printed other = ProbePid("813", read(worker));
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.err, "Focus is not in the specified test process; text not read\n");
  EXPECT_EQ(other.out, "");
}

TEST_F(ProbeTest, TheFocusSummaryIsSortedPureASCIIAndCarriesTheReadError) {
  capture::Worker worker(desktop);
  std::string prompted;
  int waited = 0;
  Printed p = DiagnoseFocus(
      [&] { return worker.ReadAllowed(nullptr); }, [&](std::string_view text) { prompted += text; }, [&] { ++waited; });
  EXPECT_EQ(prompted, "Switch to the field within 10 seconds and type a few characters...\n");
  EXPECT_EQ(waited, 1);
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out,
            "{\"anchor\":\"caret\",\"app\":\"\\u00e9diteur\",\"composition_known\":true,"
            "\"has_segment\":true,\"has_text\":true,\"replace_supported\":true,\"role\":\"UIA:50004\"}\n");

  capture::Reading failed;
  failed.snapshot.App = "/usr/bin/编辑器";
  failed.error = capture::Error::Shared("error.invalidPID");
  EXPECT_EQ(FocusSummary(failed),
            "{\"anchor\":\"\",\"app\":\"\\u7f16\\u8f91\\u5668\",\"composition_known\":false,"
            "\"error\":\"Invalid process ID\",\"has_segment\":false,\"has_text\":false,"
            "\"replace_supported\":false,\"role\":\"\"}\n");
}

}  // namespace
}  // namespace quillmere::app
