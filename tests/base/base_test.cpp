#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "applog/applog.hpp"
#include "base/clock.hpp"
#include "base/curl_api.hpp"
#include "base/process.hpp"
#include "base/signal.hpp"
#include "base/text.hpp"
#include "base/zip_api.hpp"

namespace quillmere::base {
namespace {

TEST(Quote, EscapesLikeLogLinesNeed) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"fr", R"("fr")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\ttab\r", R"("line\nnext\ttab\r")"},
      {"\x01\x7f", R"("\x01\x7f")"},
      {"青岚 ÄÖ €", "\"青岚 ÄÖ €\""},
      {"bad \xff\xc3", R"("bad \xff\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is not UTF-8
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want);
}

TEST(EqualFoldASCII, OnlyLatinLettersFold) {
  EXPECT_TRUE(EqualFoldASCII("Content-Length", "content-length"));
  EXPECT_TRUE(EqualFoldASCII(".EXE", ".exe"));
  EXPECT_TRUE(EqualFoldASCII("", ""));
  EXPECT_FALSE(EqualFoldASCII("url", "urls"));
  EXPECT_FALSE(EqualFoldASCII("[", "{"));         // 0x5B and 0x7B differ by the case bit only
  EXPECT_FALSE(EqualFoldASCII("\xc3\x84", "\xc3\xa4"));  // Ä and ä: not ASCII
}

TEST(LogLine, DateTimeMicrosecondsThenMessage) {
  auto at = std::chrono::system_clock::from_time_t(0) + std::chrono::microseconds(1234567);
  const auto line = applog::FormatLine(at, "start: x");
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:01\.234567 start: x\n)")))
      << line;
  EXPECT_EQ(applog::FormatLine(at, "done\n").find("\n\n"), std::string::npos);
}

TEST(Mailbox, APutIntoAFullQueueIsDropped) {
  Mailbox<int> box(1);
  EXPECT_TRUE(box.TryPut(1));
  EXPECT_FALSE(box.TryPut(2));
  EXPECT_EQ(box.TryTake(), 1);
  EXPECT_EQ(box.TryTake(), std::nullopt);
  std::thread later([&] { box.TryPut(3); });
  EXPECT_EQ(box.TakeFor(std::chrono::seconds(10)), 3);
  later.join();
  EXPECT_EQ(box.TakeFor(std::chrono::milliseconds(1)), std::nullopt);

  Signal stop;
  EXPECT_FALSE(stop.WaitFor(std::chrono::milliseconds(1)));
  std::thread raiser([&] { stop.Raise(); });
  EXPECT_TRUE(stop.WaitFor(std::chrono::seconds(10)));
  raiser.join();
  EXPECT_TRUE(stop.Raised());

  // A waiter that is told to stop returns without the signal.
  Signal never;
  std::jthread waiter([&](std::stop_token token) { EXPECT_FALSE(never.Wait(token)); });
  waiter.request_stop();
  waiter.join();
  EXPECT_TRUE(stop.Wait(std::stop_token()));  // already raised
}

TEST(ThreadCount, CountsTheLiveThreads) {
  EXPECT_GE(ThreadCount(), 1);
  std::atomic<bool> release{false};
  std::thread other([&] { while (!release) std::this_thread::yield(); });
  EXPECT_GE(ThreadCount(), 2);
  release = true;
  other.join();
}

TEST(SystemClock, TimersFireOnceAndStopReportsWhetherItPrevented) {
  std::atomic<int> fired{0};
  auto stopped = SystemClock().AfterFunc(std::chrono::hours(1), [&] { fired += 100; });
  auto timer = SystemClock().AfterFunc(std::chrono::milliseconds(1), [&] { ++fired; });
  for (int i = 0; i < 500 && fired.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(fired.load(), 1);
  EXPECT_FALSE(timer->Stop());
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(stopped->Stop());
}

}  // namespace
}  // namespace quillmere::base

namespace quillmere::base {
namespace {

// A library opened on first use that is missing, or lacks a function, is an error that names the
// file and the loader's cause, where a call through its table would otherwise crash.
TEST(RuntimeLibrary, AMissingLibraryOrFunctionIsAnError) {
  auto absent = LoadCurlApi("libquillmere-absent.so.4");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().starts_with("libquillmere-absent.so.4 could not be loaded: ")) << absent.error();
  EXPECT_NE(absent.error().find("cannot open shared object file"), std::string::npos) << absent.error();

  auto lacking = LoadZipApi("libc.so.6");  // there, but with none of libzip's functions
  ASSERT_FALSE(lacking);
  EXPECT_TRUE(lacking.error().starts_with("libc.so.6 could not be loaded: ")) << lacking.error();
  EXPECT_NE(lacking.error().find("undefined symbol: zip_open"), std::string::npos) << lacking.error();
}

TEST(Text, UTF16FormsAndLengths) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"abc", u"abc"},
      {"你好", u"你好"},
      {"a😀b", u"a\U0001F600b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToUTF16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(FromUTF16(c.utf16), c.utf8) << c.utf8;
    EXPECT_EQ(UTF16Length(c.utf8), c.utf16.size()) << c.utf8;
  }
  // Lone halves and invalid bytes come out as U+FFFD.
  EXPECT_EQ(FromUTF16(std::u16string(1, u'\xD83D')), "\uFFFD");
  EXPECT_EQ(FromUTF16(u"x" + std::u16string(1, u'\xDE00')), "x\uFFFD");
  EXPECT_EQ(ToUTF16("a\xff"), u"a\uFFFD");
}

TEST(Text, TrimSpaceAndCodePoints) {
  EXPECT_EQ(TrimSpace(" \t\u3000a b\u00A0\r\n"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(CodePoints("a你😀"), 3u);
  EXPECT_EQ(FirstCodePoints("a你😀b", 3), "a你😀");
  EXPECT_EQ(ToLower("ÄBC Straße"), "äbc straße");
}

}  // namespace
}  // namespace quillmere::base
