// Text capture of the whole program on the real desktop: the probe and focus diagnosis forms of
// the built program against a real editor, and the clipboard route through the capture worker in
// an editor that shows no text to the accessibility tree.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../x11_fixture.hpp"
#include "base/json.hpp"
#include "capture/clipboard.hpp"
#include "capture/linux/desktop.hpp"
#include "capture/reader.hpp"
#include "localize/localize.hpp"
#include "support/fixtures.hpp"
#include "support/process.hpp"

namespace quillmere::capture {
namespace {

using testing::x11::Child;
using testing::x11::Output;
using testing::x11::PollFor;
using namespace std::chrono_literals;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<std::string> clipboard(const char* target = "UTF8_STRING") {
  return Output({"xclip", "-o", "-selection", "clipboard", "-t", target});
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::x11::HaveDisplay()) GTEST_SKIP() << "needs an X display (scripts/desktop-session)";
    localize::Init();
    localize::SetLocale("en");
  }

  // What the program printed when run to its end with these arguments.
  struct Ran {
    int status = -1;
    std::string out;
    std::string err;
  };
  Ran run(const std::vector<std::string>& args) {
    testing::Process program(QUILLMERE_PROGRAM, args);
    Ran ran;
    ran.status = program.Wait(30s).value_or(-1);
    ran.out = program.Out();
    ran.err = program.Err();
    return ran;
  }

  testing::TempDir dir_;
};

TEST_F(ProgramTest, ProbeReadsTheEditorsFieldAndRefusesOtherProcessesAndBadPids) {
  std::ofstream(dir_ / "notes.txt") << "Good morning\n你好世界 😀";
  Child editor({"mousepad", "--disable-server", (dir_ / "notes.txt").string()});

  Ran probe;
  ASSERT_TRUE(PollFor([&] {
    probe = run({"--probe-pid", std::to_string(editor.pid())});
    return probe.status == 0;
  }, 30s)) << probe.err;
  ASSERT_EQ(probe.out.find('\n'), probe.out.size() - 1) << probe.out;  // one line
  auto snapshot = base::ParseJSON(probe.out);
  ASSERT_TRUE(snapshot && snapshot->is_object()) << probe.out;
  EXPECT_EQ((*snapshot)["PID"], editor.pid());
  EXPECT_EQ((*snapshot)["App"], "/usr/bin/mousepad");
  EXPECT_EQ((*snapshot)["Role"], "AT-SPI:text");
  EXPECT_EQ((*snapshot)["Text"], "Good morning\n你好世界 😀");
  EXPECT_EQ((*snapshot)["BoundsKind"], "caret");
  EXPECT_EQ((*snapshot)["ReplaceSupported"], true);
  EXPECT_GT((*snapshot)["Bounds"]["Height"].get<double>(), 0);

  // The focus belongs to the editor, not to this test; the background flag is removed first.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--probe-pid", std::to_string(::getpid())}, {"--probe-pid", std::to_string(::getpid()), "--background"}}) {
    auto other = run(args);
    EXPECT_EQ(other.status, 1) << args.size();
    EXPECT_EQ(other.err, "Focus is not in the specified test process; text not read\n");
    EXPECT_EQ(other.out, "");
  }
  for (const char* pid : {"0", "mousepad"}) {
    auto bad = run({"--probe-pid", pid});
    EXPECT_EQ(bad.status, 2) << pid;
    EXPECT_EQ(bad.err, "Invalid process ID\n") << pid;
  }
}

TEST_F(ProgramTest, DiagnoseFocusSummarisesTheFieldInPureASCII) {
  std::ofstream(dir_ / "notes.txt") << "Grüße";
  Child editor({"mousepad", "--disable-server", (dir_ / "notes.txt").string()});
  ASSERT_TRUE(PollFor([&] { return run({"--probe-pid", std::to_string(editor.pid())}).status == 0; }, 30s));

  auto summary = run({"--diagnose-focus"});
  EXPECT_EQ(summary.status, 0);
  EXPECT_EQ(summary.err, "Switch to the field within 10 seconds and type a few characters...\n");
  EXPECT_EQ(summary.out,
            "{\"anchor\":\"caret\",\"app\":\"mousepad\",\"composition_known\":false,\"has_segment\":true,"
            "\"has_text\":true,\"replace_supported\":true,\"role\":\"AT-SPI:text\"}\n");
}

// An editor of the VS Code kind shows no text: a translation asked for by hand copies the caret's
// line with the editor's own Ctrl+C and writes the translation back over the whole line with
// Ctrl+L and Ctrl+V, keeping the indentation, the line break and the user's clipboard.
class ClipboardRouteTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (IsSkipped()) return;
    auto desktop = linux_x11::LinuxDesktop::Open();
    ASSERT_TRUE(desktop) << desktop.error().Text();
    desktop_ = std::move(*desktop);
    worker_ = std::make_unique<Worker>(*desktop_);
  }

  // xclip holds the user's clipboard until another owner takes it.
  std::unique_ptr<Child> userClipboard(const std::filesystem::path& file, const char* target) {
    auto xclip = std::make_unique<Child>(
        std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", file.string()});
    EXPECT_TRUE(PollFor([&] { return clipboard(target) == readFile(file); })) << "xclip never took the clipboard";
    return xclip;
  }

  // The hidden-text editor with these lines, once it has the keyboard focus.
  std::unique_ptr<Child> hiddenEditor(const std::vector<std::string>& lines) {
    std::vector<std::string> args{QUILLMERE_HIDDEN_EDITOR, (dir_ / "state.txt").string()};
    args.insert(args.end(), lines.begin(), lines.end());
    auto editor = std::make_unique<Child>(args);
    EXPECT_TRUE(PollFor([&] { return desktop_->WindowProcessId(desktop_->ForegroundWindow()) == editor->pid(); }, 20s));
    EXPECT_TRUE(PollFor([&] { return readFile(dir_ / "state.txt") == joined(lines); }));
    // The accessibility tree learns of the new window's focus a little after the window manager:
    // the field is there once the normal read says why it cannot read it.
    Reading plain;
    EXPECT_TRUE(PollFor([&] {
      plain = worker_->ReadAllowed(nullptr);
      return plain.error && plain.error->Is("hint.editor");
    }, 20s)) << (plain.error ? plain.error->Text() : "read without an error");
    return editor;
  }

  static std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
  }

  std::expected<Snapshot, Error> line() {
    return ClipboardLine(*desktop_, [this] { return worker_->ReadAllowed(nullptr); });
  }

  std::unique_ptr<linux_x11::LinuxDesktop> desktop_;
  std::unique_ptr<Worker> worker_;
};

TEST_F(ClipboardRouteTest, LineCopiedAndReplacedWithTheUsersTextClipboardKept) {
  std::ofstream(dir_ / "user.txt") << "the user's own words";
  auto user = userClipboard(dir_ / "user.txt", "UTF8_STRING");
  auto editor = hiddenEditor({"first line", "    guten Morgen"});

  auto copied = line();
  ASSERT_TRUE(copied) << copied.error().Text();
  EXPECT_EQ(copied->Role, "clipboard");
  EXPECT_EQ(copied->copied, "    guten Morgen\n");
  EXPECT_EQ(copied->Text, "guten Morgen");
  EXPECT_EQ(copied->PID, editor->pid());
  EXPECT_TRUE(copied->ReplaceSupported);
  EXPECT_EQ(copied->Identity, std::to_string(editor->pid()) + ":clipboard");
  EXPECT_EQ(clipboard(), "the user's own words");

  EXPECT_EQ(ClipboardReplace(*desktop_, "good morning", *copied), std::nullopt);
  EXPECT_TRUE(PollFor([&] { return readFile(dir_ / "state.txt") == "first line\n    good morning"; }))
      << readFile(dir_ / "state.txt");
  EXPECT_TRUE(PollFor([&] { return clipboard() == "the user's own words"; })) << clipboard().value_or("(none)");
}

TEST_F(ClipboardRouteTest, AnImageOnTheClipboardComesBackByteForByte) {
  // A small PNG made here: the bytes only need to come back as they were.
  std::string png("\x89PNG\r\n\x1a\n", 8);
  for (int i = 0; i < 70000; ++i) png.push_back(static_cast<char>((i * 7919) & 0xFF));
  std::ofstream(dir_ / "picture.png", std::ios::binary) << png;
  auto user = userClipboard(dir_ / "picture.png", "image/png");
  auto editor = hiddenEditor({"Bonjour"});

  auto copied = line();
  ASSERT_TRUE(copied) << copied.error().Text();
  EXPECT_EQ(copied->copied, "Bonjour\n");
  EXPECT_TRUE(PollFor([&] { return clipboard("image/png") == png; }));
  EXPECT_EQ(ClipboardReplace(*desktop_, "Hello", *copied), std::nullopt);
  EXPECT_TRUE(PollFor([&] { return readFile(dir_ / "state.txt") == "Hello"; })) << readFile(dir_ / "state.txt");
  EXPECT_TRUE(PollFor([&] { return clipboard("image/png") == png; }));
}

}  // namespace
}  // namespace quillmere::capture
