// The Linux capture permission against the headless desktop's accessibility bus: it is the
// bus's switch, the user can turn it on from the program, and the detail text is the Linux one.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "capture/snapshot.hpp"
#include "localize/localize.hpp"

namespace quillmere::capture {
namespace {

// Sets the accessibility bus's switch the way a desktop's settings panel does.
void setSwitch(bool on) {
  std::string command =
      "dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus "
      "org.freedesktop.DBus.Properties.Set string:org.a11y.Status string:IsEnabled variant:boolean:";
  command += on ? "true" : "false";
  command += " >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
}

TEST(CapturePermission, FollowsTheAccessibilitySwitchAndCanTurnItOn) {
  localize::Init();
  localize::SetLocale("en");

  setSwitch(false);
  Permission off = CapturePermission();
  EXPECT_TRUE(off.Required);
  EXPECT_FALSE(off.Granted);
  EXPECT_EQ(off.Detail, localize::T("permission.linux"));
  EXPECT_NE(off.Detail.find("AT-SPI"), std::string::npos);

  EXPECT_EQ(EnableCapture(), std::nullopt);
  Permission on = CapturePermission();
  EXPECT_TRUE(on.Required);
  EXPECT_TRUE(on.Granted);
  setSwitch(true);  // the session's own state, whatever happened above
}

}  // namespace
}  // namespace quillmere::capture
