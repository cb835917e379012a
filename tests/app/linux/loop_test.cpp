// The built program on the headless desktop with every real part: its global shortcuts, and the
// monitor loop translating what is typed into real editors through a loopback chat-completions
// endpoint, showing the sparkle and the card beside the caret while the editor keeps the
// keyboard, and replacing the sentence on Ctrl+Shift+Y. Pictures of the screen are saved under
// loop_pictures in the build folder; the timings are printed, not asserted.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/shortcuts.hpp"
#include "capture/linux/desktop.hpp"
#include "capture/linux/x11_fixture.hpp"
#include "capture/reader.hpp"
#include "localize/localize.hpp"
#include "support/chat_server.hpp"
#include "support/fixtures.hpp"
#include "support/process.hpp"

namespace quillmere::app {
namespace {

using testing::x11::Child;
using testing::x11::Output;
using testing::x11::PollFor;
using testing::x11::PressKeys;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Keys typed through XTest, as a user would: key names and chords separated by spaces.
void press(const std::string& keys) { ASSERT_TRUE(PressKeys(keys)) << keys; }

// The visible windows that xdotool finds with these search options.
std::vector<std::string> visibleWindows(std::vector<std::string> search) {
  std::vector<std::string> args{"xdotool", "search", "--onlyvisible"};
  args.insert(args.end(), search.begin(), search.end());
  // xdotool ends with status 1 when nothing matches.
  auto out = Output(args);
  std::vector<std::string> ids;
  std::istringstream lines(out.value_or(""));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) ids.push_back(line);
  }
  return ids;
}

long long millisSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

class LoopProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::x11::HaveDisplay()) GTEST_SKIP() << "needs an X display (scripts/desktop-session)";
    localize::Init();
    localize::SetLocale("en");
    auto desktop = capture::linux_x11::LinuxDesktop::Open();
    ASSERT_TRUE(desktop) << desktop.error().Text();
    desktop_ = std::move(*desktop);
    worker_ = std::make_unique<capture::Worker>(*desktop_);
    std::filesystem::create_directories(LOOP_PICTURES);
  }
  void TearDown() override {
    if (program_) {
      // The program quits on TERM as from its tray: the loop and its parts end in order.
      program_->Signal(SIGTERM);
      EXPECT_EQ(program_->Wait(20s), 0) << program_->Err();
      // A sanitizer build of the program says here what it found.
      const auto err = program_->Err();
      EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
      EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
    }
  }

  // The settings file the program starts with: the chat endpoint, automatic translation on
  // unless a test turns it off, a pause of 800 ms, no update checks.
  void writeSettings() {
    nlohmann::json settings{{"schema", 2},         {"provider", "openai"},    {"endpoint", chat_.server.Base() + "/v1"},
                            {"model", "stand-in"}, {"source", "zh"},          {"target", "en"},
                            {"delay_ms", 800},     {"automatic", automatic_}, {"no_update_check", true}};
    std::ofstream(settingsPath()) << settings.dump();
  }
  std::filesystem::path settingsPath() const { return dir_ / "settings.json"; }
  std::optional<bool> automaticInFile() const {
    auto doc = nlohmann::json::parse(readFile(settingsPath()), nullptr, false);
    if (doc.is_discarded() || !doc.contains("automatic")) return std::nullopt;
    return doc["automatic"].get<bool>();
  }

  // Starts the program in the background with its own home, settings and key; waits until its
  // ready steps are done.
  void startProgram() {
    writeSettings();
    const auto home = dir_ / "home";
    std::map<std::string, std::optional<std::string>> env{
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"XDG_DATA_HOME", (home / ".local/share").string()},
        {"XDG_CACHE_HOME", (home / ".cache").string()},
        {"QUILLMERE_CONFIG", settingsPath().string()},
        {"QUILLMERE_API_KEY", "test-key"},
        {"QUILLMERE_ENDPOINT", std::nullopt},
        {"QUILLMERE_MODEL", std::nullopt},
        // The trigger decisions, shown when the loop does not translate.
        {"QUILLMERE_TRACE", (dir_ / "trace.jsonl").string()},
    };
    const auto started = Clock::now();
    program_ = std::make_unique<testing::Process>(QUILLMERE_PROGRAM, std::vector<std::string>{"--background"}, env);
    ASSERT_TRUE(program_->WaitForError("start: ready", 30s)) << program_->Err();
    std::printf("[ timing ] program start to ready: %lld ms\n", millisSince(started));
  }

  // Whether the program's log has a line containing text.
  bool logged(const std::string& text) { return program_->Err().find(text) != std::string::npos; }

  // Polls the editor's field at a gentle pace (each reading is a round of calls to the editor).
  bool fieldBecomes(const std::string& want, std::chrono::milliseconds limit = 10s) {
    return PollFor([&] {
      if (fieldText() == want) return true;
      std::this_thread::sleep_for(200ms);
      return false;
    }, limit);
  }
  // Types text as a user would, through XTest: the capture keyboard's typing, which waits until
  // the editors have the characters missing from the keyboard map before pressing them.
  bool typeIntoField(const std::string& text) {
    return desktop_->Keys().Type(0, text) && fieldBecomes(text);
  }
  std::string fieldText() {
    auto read = worker_->ReadAllowed(nullptr);
    return read.error ? "(unread: " + read.error->Text() + ")" : read.snapshot.Text;
  }
  // The process whose window the window manager calls active.
  std::int32_t activeProcess() { return desktop_->WindowProcessId(desktop_->ForegroundWindow()); }

  void picture(const std::string& name) {
    const auto file = std::filesystem::path(LOOP_PICTURES) / (name + ".png");
    EXPECT_TRUE(Output({"import", "-window", "root", file.string()}, 20s)) << file;
  }

  testing::TempDir dir_;
  // The editors take their keys straight from XTest: a GTK input-method module whose service is
  // not running would hold each key, and the editor's answers to the program, for a while.
  testing::ScopedEnv plainKeys_{"GTK_IM_MODULE", "gtk-im-context-simple"};
  testing::ChatServer chat_;
  std::unique_ptr<capture::linux_x11::LinuxDesktop> desktop_;
  std::unique_ptr<capture::Worker> worker_;
  std::unique_ptr<testing::Process> program_;
  bool automatic_ = true;
};

TEST_F(LoopProgramTest, TheAutomaticShortcutFlipsTheSettingAndAChordHeldElsewhereIsReported) {
  // Another program holds the translate chord before this one starts.
  auto other = OpenGlobalShortcuts();
  ASSERT_TRUE(other) << other.error();
  ASSERT_EQ((*other)->Register("CommandOrControl+Shift+Y", [] {}), std::nullopt);
  startProgram();
  EXPECT_TRUE(logged("Could not register shortcuts: Ctrl+Shift+Y is already taken by another program"))
      << program_->Err();
  // Started in the background, as at login: no window shows.
  EXPECT_EQ(visibleWindows({"--name", "^Quillmere"}), std::vector<std::string>{});

  // The other chord still works: automatic translation goes off, then on, each saved.
  press("ctrl+alt+shift+p");
  EXPECT_TRUE(PollFor([&] { return automaticInFile() == false; })) << readFile(settingsPath());
  press("ctrl+alt+shift+p");
  EXPECT_TRUE(PollFor([&] { return automaticInFile() == true; })) << readFile(settingsPath());

  // The program holds its chord now: a third program is refused.
  auto third = OpenGlobalShortcuts();
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)->Register("CommandOrControl+Alt+Shift+P", [] {}),
            "Ctrl+Alt+Shift+P is already taken by another program");
}

#ifdef QUILLMERE_TEST_EDITOR
TEST_F(LoopProgramTest, WithAutomaticOffTheShortcutTranslatesTheFieldThenReplacesIt) {
  automatic_ = false;
  startProgram();
  const std::string sentence = "你好世界。";
  Child editor({QUILLMERE_TEST_EDITOR, "--text", sentence});
  ASSERT_TRUE(PollFor([&] {
    auto read = worker_->ReadAllowed(nullptr);
    return !read.error && read.snapshot.PID == editor.pid() && read.snapshot.Text == sentence;
  }, 30s)) << "the editor's field never had the keyboard";

  // The first press asks for the field as it stands, the second writes the card's translation.
  press("ctrl+shift+y");
  ASSERT_TRUE(PollFor([&] { return !visibleWindows({"--name", "Translation$"}).empty(); }, 20s))
      << program_->Err();
  EXPECT_TRUE(chat_.Asked(sentence));
  press("ctrl+shift+y");
  EXPECT_TRUE(fieldBecomes("T(" + sentence + ")")) << fieldText() << "\n" << program_->Err();
  EXPECT_TRUE(PollFor([&] { return visibleWindows({"--name", "Translation$"}).empty(); })) << "the card stays";
  EXPECT_EQ(chat_.server.Count(), 1u);
}
#endif

// One editor of the desktop: how to start it on a file, and the name its pictures take.
struct Editor {
  std::string name;
  std::function<std::vector<std::string>(const std::filesystem::path& file)> command;
};

void PrintTo(const Editor& editor, std::ostream* os) { *os << editor.name; }

class LoopInEditorTest : public LoopProgramTest, public ::testing::WithParamInterface<Editor> {};

TEST_P(LoopInEditorTest, TypedChineseIsShownInTheCardWithTheSparkleAndReplacedByTheShortcut) {
  if (GetParam().command == nullptr) GTEST_SKIP() << GetParam().name << " is not available";
  startProgram();
  const auto file = dir_ / "notes.txt";
  std::ofstream(file) << "";
  Child editor(GetParam().command(file));
  ASSERT_TRUE(PollFor([&] {
    auto read = worker_->ReadAllowed(nullptr);
    return !read.error && read.snapshot.PID == editor.pid() && read.snapshot.Text.empty();
  }, 30s)) << "the editor's empty field never had the keyboard";
  ASSERT_EQ(activeProcess(), editor.pid());

  // The answer is held so that the sparkle shows while it is awaited.
  chat_.Hold();
  const std::string sentence = "你好世界。";
  ASSERT_TRUE(typeIntoField(sentence)) << fieldText();
  const auto typed = Clock::now();
  picture(GetParam().name + "-typed");

  // A slow typist's pause may have asked for the first characters already; the whole sentence
  // is asked once typing stops.
  ASSERT_TRUE(PollFor([&] { return chat_.Asked(sentence); }, 20s))
      << program_->Err() << readFile(dir_ / "trace.jsonl");
  const auto asked = millisSince(typed);
  EXPECT_TRUE(PollFor([&] { return !visibleWindows({"--class", "QuillmereSparkle"}).empty(); }))
      << "no sparkle while the translation runs";
  const auto sparkled = millisSince(typed);
  picture(GetParam().name + "-sparkle");
  chat_.Release();

  ASSERT_TRUE(PollFor([&] { return !visibleWindows({"--name", "Translation$"}).empty(); }, 20s))
      << program_->Err();
  const auto shown = millisSince(typed);
  // The card came without taking the keyboard from the editor.
  EXPECT_EQ(activeProcess(), editor.pid());
  EXPECT_TRUE(PollFor([&] { return visibleWindows({"--class", "QuillmereSparkle"}).empty(); }))
      << "the sparkle stays after the card";
  picture(GetParam().name + "-card");

  const auto requests = chat_.server.Count();
  const auto pressed = Clock::now();
  press("ctrl+shift+y");
  const std::string translation = "T(" + sentence + ")";
  EXPECT_TRUE(fieldBecomes(translation, 20s)) << fieldText() << "\n" << program_->Err();
  const auto replaced = millisSince(pressed);
  EXPECT_TRUE(PollFor([&] { return visibleWindows({"--name", "Translation$"}).empty(); })) << "the card stays";
  picture(GetParam().name + "-replaced");
  // The program's own write starts no translation of its own.
  EXPECT_EQ(chat_.server.Count(), requests);
  std::printf("[ timing ] %s: typed to request %lld ms, to sparkle %lld ms, to card %lld ms; "
              "shortcut to replaced %lld ms\n",
              GetParam().name.c_str(), static_cast<long long>(asked), static_cast<long long>(sparkled),
              static_cast<long long>(shown), static_cast<long long>(replaced));
}

std::vector<Editor> editors() {
  std::vector<Editor> list{
      {"mousepad", [](const std::filesystem::path& f) { return std::vector<std::string>{"mousepad", "--disable-server", f.string()}; }},
  };
  const bool gnomeEditor = std::filesystem::exists("/usr/bin/gnome-text-editor");
  list.push_back({"gnome_text_editor", gnomeEditor ? std::function([](const std::filesystem::path& f) {
                    return std::vector<std::string>{"gnome-text-editor", "--standalone", f.string()};
                  }) : nullptr});
#ifdef QUILLMERE_TEST_EDITOR
  list.push_back({"qt_editor", [](const std::filesystem::path&) { return std::vector<std::string>{QUILLMERE_TEST_EDITOR}; }});
#endif
  return list;
}

INSTANTIATE_TEST_SUITE_P(Editors, LoopInEditorTest, ::testing::ValuesIn(editors()),
                         [](const ::testing::TestParamInfo<Editor>& param) { return param.param.name; });

}  // namespace
}  // namespace quillmere::app
