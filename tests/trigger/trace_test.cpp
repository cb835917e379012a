#include "trigger/trace.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "support/fixtures.hpp"

namespace quillmere::trigger {
namespace {

using namespace std::chrono_literals;
using quillmere::testing::ReadText;
using quillmere::testing::TempDir;

const base::TimePoint kStart = base::TimePoint{} + 1h;

Input reading(std::string app, std::string identity, std::string text) {
  Input in;
  in.Snapshot.PID = 812;
  in.Snapshot.App = std::move(app);
  in.Snapshot.Identity = std::move(identity);
  in.Snapshot.Text = std::move(text);
  in.State.Version = 7;
  in.State.PID = 812;
  in.State.At = kStart - 250ms;
  in.State.Typing = true;
  return in;
}

std::vector<std::string> lines(const std::filesystem::path& path) {
  std::vector<std::string> out;
  std::string all = ReadText(path);
  for (std::size_t at = 0; at < all.size();) {
    auto end = all.find('\n', at);
    if (end == std::string::npos) {
      out.push_back(all.substr(at) + "<no line feed>");
      break;
    }
    out.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = OpenRecorder((dir_ / "traces/trigger.jsonl").string());
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(*r);
    rec_ = std::move(*r);
  }
  std::vector<std::string> written() { return lines(dir_ / "traces/trigger.jsonl"); }

  TempDir dir_;
  std::unique_ptr<Recorder> rec_;
};

TEST_F(TraceTest, WritesMembersInOrderAndLeavesOutEmptyOnes) {
  Input full = reading("C:\\Program Files\\Editor\\editor.exe", "812:[42 655 4 7]", "你好 ab1,\n\xF0\x9F\x98\x80");
  full.Snapshot.SelectionKnown = true;
  full.Snapshot.SelectionStart = 3;
  full.Snapshot.CompositionKnown = true;
  full.Snapshot.Composing = true;
  full.State.Boundary = full.State.CapsLock = true;
  rec_->Record(kStart, true, "zh", full);

  // A segment that is a lone address, read through the clipboard; the activity is all zero.
  Input seg;
  seg.Snapshot.App = "/usr/bin/mousepad";
  seg.Snapshot.Identity = "1:clipboard";
  seg.Snapshot.HasSegment = seg.Snapshot.SegmentRangeKnown = seg.Snapshot.Partial = true;
  seg.Snapshot.SegmentText = "www.example.com";
  seg.Snapshot.SegmentStart = 4;
  seg.Snapshot.SegmentLength = 15;
  seg.Snapshot.SelectionLength = 2;
  seg.State.Paste = seg.State.Selecting = seg.State.Enter = seg.State.ClickInWindow = true;
  seg.State.Mouse = seg.State.Navigation = seg.State.Deletion = true;
  rec_->Record(kStart + 1999us, false, "", seg);

  EXPECT_EQ(written(), (std::vector<std::string>{
      R"({"t":0,"sample":{"field":"f1","app":"editor.exe","pid":812,"text":"汉汉 aa0.\n😀",)"
      R"("sel_known":true,"sel_start":3,"comp_known":true,"composing":true,"layout":true,"lang":"zh",)"
      R"("event":{"v":7,"pid":812,"age":250,"typing":true,"boundary":true,"caps":true}}})",
      R"({"t":1,"sample":{"field":"f2","app":"mousepad","pid":0,"text":"","url":true,"sel_len":2,)"
      R"("segment":"aaa.aaaaaaa.aaa","has_seg":true,"seg_known":true,"seg_start":4,"seg_len":15,)"
      R"("partial":true,"event":{"v":0,"paste":true,"selecting":true,"enter":true,"click":true,)"
      R"("mouse":true,"nav":true,"del":true}}})",
  }));
}

TEST_F(TraceTest, RepeatsAndGapsAreWrittenOnce) {
  Input in = reading("/usr/bin/mousepad", "id", "hello");
  rec_->Record(kStart, true, "en", in);
  in.State.At = kStart - 1s;  // only the activity's age differs
  rec_->Record(kStart + 200ms, true, "en", in);
  rec_->Gap(kStart + 400ms);
  rec_->Gap(kStart + 600ms);
  rec_->Record(kStart + 800ms, true, "en", in);  // written again after the gap
  rec_->Record(kStart + 1000ms, false, "en", in);  // the layout changed

  EXPECT_EQ(written(), (std::vector<std::string>{
      R"({"t":0,"sample":{"field":"f1","app":"mousepad","pid":812,"text":"aaaaa","layout":true,"lang":"en","event":{"v":7,"pid":812,"age":250,"typing":true}}})",
      R"({"t":400,"gap":true})",
      R"({"t":800,"sample":{"field":"f1","app":"mousepad","pid":812,"text":"aaaaa","layout":true,"lang":"en","event":{"v":7,"pid":812,"age":1800,"typing":true}}})",
      R"({"t":1000,"sample":{"field":"f1","app":"mousepad","pid":812,"text":"aaaaa","lang":"en","event":{"v":7,"pid":812,"age":2000,"typing":true}}})",
  }));
}

TEST_F(TraceTest, FieldsKeepTheirAliasForTheWholeFile) {
  // A field is the pair of application and identity.
  const Input readings[] = {
      reading("/bin/a", "1", "x"), reading("/bin/b", "1", "x"), reading("/bin/a", "1", "y"),
      reading("/bin/a", "2", "x"), reading("/bin/b", "1", "y"),
  };
  auto t = kStart;
  for (const auto& in : readings) rec_->Record(t += 10ms, true, "", in);
  std::vector<std::string> aliases;
  for (const auto& line : written()) {
    auto at = line.find(R"("field":")");
    ASSERT_NE(at, std::string::npos) << line;
    aliases.push_back(line.substr(at + 9, 2));
  }
  EXPECT_EQ(aliases, (std::vector<std::string>{"f1", "f2", "f1", "f3", "f2"}));
}

TEST(TraceMask, ReplacesEachCharacterByItsClass) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"中a1, ", "汉a0. "},
      {"Ça va?\tOK\r\n", "aa aa.\taa\r\n"},
      {"ひらがなカタカナ", "ああああああああ"},
      {"한국 ㅎㅏ\xE1\x84\x80", "가가 ㄱㄱㄱ"},
      {"ㄅㄆ", "ㄅㄅ"},
      {"Привет αβ", "αααααα αα"},
      {"e\xCC\x81", "aα"},  // a combining mark after a Latin letter
      {"don't", "aaa'a"},
      {"$5 + 3 = 8 €", "+0 + 0 + 0 +"},
      {"\xF0\x9F\x98\x80\xF0\xA0\x80\x80\xF0\x9D\x90\x80", "\xF0\x9F\x98\x80\xF0\xA0\x80\x80\xF0\x9F\x98\x80"},
      {"\xE2\x9D\xA4\xEF\xB8\x8F\xE2\x80\x8D\xEF\xBF\xBC", "+\xEF\xB8\x8F\xE2\x80\x8D\xEF\xBF\xBC"},
      {"\x01\xEE\x80\x81", "\xEE\x80\x80\xEE\x80\x80"},
      {"\xFF", "+"},  // a byte that is not UTF-8 counts as one character
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Mask(c.in), c.want) << c.in;
    EXPECT_EQ(base::CodePoints(Mask(c.in)), base::CodePoints(c.in)) << c.in;
  }
}

TEST(TraceOpen, EmptyPathGivesNoRecorderAndNoError) {
  auto r = OpenRecorder("");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // Without a recorder, recording does nothing.
  Record(r->get(), kStart, true, "", Input{});
  Gap(r->get(), kStart);
}

TEST(TraceOpen, CreatesPrivateFolderAndEmptiesTheFile) {
  TempDir dir;
  auto path = dir / "new/trace.jsonl";
  testing::WriteText(dir / "new/trace.jsonl", "old line\n");
  {
    auto r = OpenRecorder(path.string());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(ReadText(path), "");
    EXPECT_EQ(testing::Mode(path), 0600u);
    Gap(r->get(), kStart);
  }
  EXPECT_EQ(ReadText(path), "{\"t\":0,\"gap\":true}\n");

  auto fresh = dir / "a/b/trace.jsonl";
  ASSERT_TRUE(OpenRecorder(fresh.string()));
  EXPECT_EQ(testing::Mode(dir / "a"), 0700u);
  EXPECT_EQ(testing::Mode(dir / "a/b"), 0700u);
  EXPECT_EQ(testing::Mode(fresh), 0600u);
}

TEST(TraceOpen, FileThatCannotBeOpenedIsAnError) {
  TempDir dir;
  testing::WriteText(dir / "plain", "x");
  for (auto path : {dir / "plain/trace.jsonl", dir.path()}) {
    auto r = OpenRecorder(path.string());
    ASSERT_FALSE(r) << path;
    EXPECT_NE(r.error().message.find(dir.path().string()), std::string::npos) << r.error().message;
  }
}

}  // namespace
}  // namespace quillmere::trigger
