// The input sensor on a real X desktop: keys and clicks that xdotool and the program's own
// keyboard adapter send into a GTK editor, summed up by the hooks the program runs, and the
// keyboard's layout and input method as the desktop changes them.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "../../capture/linux/x11_connections.hpp"
#include "../../capture/linux/x11_fixture.hpp"
#include "activity/activity.hpp"
#include "activity/linux/x11_input_port.hpp"
#include "app/input_port.hpp"
#include "base/clock.hpp"
#include "capture/linux/x11_keyboard.hpp"
#include "xsettings_bytes.hpp"
#include "base/linux/x11_close.hpp"

namespace quillmere::activity::linux_x11 {
namespace {

using testing::x11::Child;
using testing::x11::Output;
using testing::x11::PollFor;
using namespace std::chrono_literals;

bool run(std::vector<std::string> args) { return Output(std::move(args)).has_value(); }

// The port's raw events, collected on a hook thread of their own.
class HookThread {
 public:
  explicit HookThread(Port& port) : port_(port) {
    thread_ = std::thread([this] {
      auto key = port_.InstallKeyboardHook([this](const KeyEvent& e) {
        std::lock_guard lock(mu_);
        keys_.push_back(e);
      });
      auto mouse = port_.InstallMouseHook([this](const MouseEvent& e) {
        std::lock_guard lock(mu_);
        mice_.push_back(e);
      });
      installed_.store(key.has_value() && mouse.has_value() ? 1 : -1);
      if (installed_.load() == 1) port_.RunMessageLoop(100ms, [] {});
      if (key) port_.RemoveHook(*key);
      if (mouse) port_.RemoveHook(*mouse);
    });
    PollFor([&] { return installed_.load() != 0; });
  }
  ~HookThread() {
    port_.QuitMessageLoop();
    thread_.join();
  }
  bool Installed() const { return installed_.load() == 1; }
  std::vector<KeyEvent> Keys() {
    std::lock_guard lock(mu_);
    return keys_;
  }
  std::vector<MouseEvent> Mice() {
    std::lock_guard lock(mu_);
    return mice_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    keys_.clear();
    mice_.clear();
  }

 private:
  Port& port_;
  std::atomic<int> installed_{0};
  std::mutex mu_;
  std::vector<KeyEvent> keys_;
  std::vector<MouseEvent> mice_;
  std::thread thread_;
};

// A GTK editor in the desktop, started once for all tests (its input method is IBus's, for the
// input-method test).
class DesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::x11::HaveDisplay()) return;
    dir_ = std::filesystem::temp_directory_path() / ("activity-desktop-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ::setenv("GTK_IM_MODULE", "ibus", 1);
    editor_ = new Child({"mousepad", "--disable-server", (dir_ / "typed.txt").string()});
  }
  static void TearDownTestSuite() {
    delete editor_;
    editor_ = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void SetUp() override {
    if (!testing::x11::HaveDisplay()) GTEST_SKIP() << "needs an X display (scripts/desktop-session)";
    ASSERT_NE(editor_, nullptr);
    port_ = app::OpenInputPort();
    // The editor is up when it is the active window with its process.
    ASSERT_TRUE(PollFor([&] {
      const Window w = port_->FocusedWindow();
      return w != 0 && port_->WindowProcess(w) == editor_->pid();
    }, 20s)) << "mousepad never became the active window";
    editorWindow_ = port_->FocusedWindow();
  }

  // Where the editor's window is on the screen: the middle of its text.
  Point EditorMiddle() {
    Point mid;
    const bool shown = PollFor([&] {
      const auto out = Output({"xwininfo", "-id", std::to_string(editorWindow_)}).value_or("");
      auto field = [&](const std::string& name) {
        const auto at = out.find(name);
        return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + name.size());
      };
      mid = Point{field("Absolute upper-left X:") + field("Width:") / 2,
                  field("Absolute upper-left Y:") + field("Height:") / 2};
      return out.find("IsViewable") != std::string::npos && field("Width:") > 1;
    });
    EXPECT_TRUE(shown) << "the editor's window is not on the screen";
    return mid;
  }

  static inline Child* editor_ = nullptr;
  static inline std::filesystem::path dir_;
  std::unique_ptr<Port> port_;
  Window editorWindow_ = 0;
};

// The hooks the program runs, over the port, into a store of their own.
class HooksTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto [stop, error] = Start(*port_, store_);
    ASSERT_FALSE(error) << error->detail;
    stop_ = std::move(stop);
  }
  void TearDown() override {
    if (stop_) stop_();
  }

  // Sends input with a command and waits until the hooks have recorded count more events; the
  // latest state.
  std::optional<State> After(std::vector<std::string> command, std::uint64_t count = 1) {
    const std::uint64_t before = store_.Current().Version;
    if (!run(std::move(command))) return std::nullopt;
    if (!PollFor([&] { return store_.Current().Version >= before + count; })) return std::nullopt;
    return store_.Current();
  }

  // Presses the left button, moves the pointer by dx once the press is recorded (as a person's
  // drag comes long after its press), and releases it; the state of the release.
  std::optional<State> Drag(int dx) {
    if (!After({"xdotool", "mousedown", "1"})) return std::nullopt;
    return After({"xdotool", "mousemove_relative", "--", std::to_string(dx), "0", "mouseup", "1"});
  }

  Store store_{base::SystemClock(), static_cast<std::int32_t>(::getpid())};
  StopFunc stop_;
};

TEST_F(HooksTest, KeysInTheEditorGiveTheStatesOfTheKeyTable) {
  struct Case {
    const char* keys;
    bool typing, boundary, paste, selecting, enter, navigation, deletion;
  };
  const Case cases[] = {
      {"a", true, false, false, false, false, false, false},
      {"space", true, true, false, false, false, false, false},
      {"period", true, true, false, false, false, false, false},
      {"Return", true, true, false, false, true, false, false},
      {"BackSpace", true, true, false, false, false, false, true},
      {"Delete", true, true, false, false, false, false, true},
      {"Left", true, false, false, false, false, true, false},
      {"End", true, false, false, false, false, true, false},
      {"shift+Left", true, false, false, true, false, true, false},
      {"ctrl+a", false, false, false, true, false, false, false},
      {"ctrl+c", false, false, false, false, false, false, false},
      {"ctrl+v", true, true, true, false, false, false, false},
      {"ctrl+shift+v", false, false, false, false, false, false, false},
      {"shift+Insert", true, true, true, false, false, false, false},
      {"Escape", false, false, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    const auto s = After({"xdotool", "key", c.keys});
    ASSERT_TRUE(s) << c.keys << ": no state";
    EXPECT_EQ(s->PID, editor_->pid()) << c.keys;
    EXPECT_EQ(s->Typing, c.typing) << c.keys;
    EXPECT_EQ(s->Boundary, c.boundary) << c.keys;
    EXPECT_EQ(s->Paste, c.paste) << c.keys;
    EXPECT_EQ(s->Selecting, c.selecting) << c.keys;
    EXPECT_EQ(s->Enter, c.enter) << c.keys;
    EXPECT_EQ(s->Navigation, c.navigation) << c.keys;
    EXPECT_EQ(s->Deletion, c.deletion) << c.keys;
    EXPECT_FALSE(s->Mouse) << c.keys;
  }
}

TEST_F(HooksTest, ClicksDoubleClicksAndDragsInTheEditor) {
  const Point mid = EditorMiddle();
  ASSERT_TRUE(run({"xdotool", "mousemove", std::to_string(mid.x), std::to_string(mid.y)}));

  auto click = After({"xdotool", "click", "1"}, 2);
  ASSERT_TRUE(click);
  EXPECT_TRUE(click->Mouse);
  EXPECT_TRUE(click->ClickInWindow) << "under the pointer: " << port_->WindowAt(mid) << " (pid "
                                    << port_->WindowProcess(port_->WindowAt(mid)) << "), focus "
                                    << port_->FocusedWindow() << ", editor " << editorWindow_;
  EXPECT_EQ(click->PID, editor_->pid());
  EXPECT_FALSE(click->Selecting);

  auto twice = After({"xdotool", "click", "--repeat", "2", "--delay", "60", "1"}, 4);
  ASSERT_TRUE(twice);
  EXPECT_TRUE(twice->Selecting) << "a double click selects";

  auto drag = Drag(60);
  ASSERT_TRUE(drag);
  EXPECT_TRUE(drag->Selecting) << "a drag beyond the threshold selects";
  EXPECT_TRUE(drag->ClickInWindow);

  auto right = After({"xdotool", "click", "3"}, 2);
  ASSERT_TRUE(right);
  EXPECT_TRUE(right->Mouse);
  EXPECT_FALSE(right->Selecting);
  run({"xdotool", "key", "Escape"});  // the context menu
}


TEST_F(DesktopTest, XdotoolsKeysAreInjectedButOnlyTheKeyboardAdaptersAreOurs) {
  HookThread hooks(*port_);
  ASSERT_TRUE(hooks.Installed());
  ASSERT_TRUE(run({"xdotool", "key", "x"}));
  ASSERT_TRUE(PollFor([&] { return hooks.Keys().size() >= 2; }));
  for (const KeyEvent& e : hooks.Keys()) {
    EXPECT_EQ(e.key, vk::Key('X'));
    EXPECT_TRUE(e.injected);
    EXPECT_FALSE(e.own());
  }
  EXPECT_EQ(hooks.Keys()[0].action, KeyAction::Down);
  EXPECT_EQ(hooks.Keys()[1].action, KeyAction::Up);

  hooks.Clear();
  std::string error;
  auto keyboard = capture::linux_x11::XTestKeyboard::Open(&error);
  ASSERT_TRUE(keyboard) << error;
  // "ö" is not on the US keyboard: it is typed on a spare key given its symbol for the moment.
  ASSERT_TRUE(keyboard->Type(0, "yö"));
  ASSERT_TRUE(PollFor([&] { return hooks.Keys().size() >= 4; }));
  const auto keys = hooks.Keys();
  EXPECT_EQ(keys[0].key, vk::Key('Y'));
  for (const KeyEvent& e : keys) {
    EXPECT_TRUE(e.own()) << e.key;
    EXPECT_EQ(e.extraInfo, kOwnInput);
  }
  EXPECT_NE(keys[2].key, 0u) << "the spare key's press counts as a key";
  run({"xdotool", "key", "ctrl+z", "ctrl+z", "ctrl+z"});
}

TEST_F(DesktopTest, AHeldKeyRepeatsOneEventPerRepeatAndClicksComeWithTheirPlace) {
  HookThread hooks(*port_);
  ASSERT_TRUE(hooks.Installed());
  auto downs = [&] {
    int n = 0;
    for (const KeyEvent& e : hooks.Keys()) n += e.action == KeyAction::Down && e.key == vk::Key('R') ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(run({"xdotool", "keydown", "r"}));
  const bool repeated = PollFor([&] { return downs() >= 4; });
  run({"xdotool", "keyup", "r"});
  EXPECT_TRUE(repeated) << "presses seen: " << downs();
  ASSERT_TRUE(PollFor([&] { return !hooks.Keys().empty() && hooks.Keys().back().action == KeyAction::Up; }));
  run({"xdotool", "key", "ctrl+a", "BackSpace"});

  const Point mid = EditorMiddle();
  ASSERT_TRUE(run({"xdotool", "mousemove", std::to_string(mid.x), std::to_string(mid.y), "click", "1", "click", "2"}));
  ASSERT_TRUE(PollFor([&] { return hooks.Mice().size() >= 4; }));
  const auto mice = hooks.Mice();
  EXPECT_EQ(mice[0].action, MouseAction::LeftDown);
  EXPECT_EQ(mice[1].action, MouseAction::LeftUp);
  EXPECT_EQ(mice[2].action, MouseAction::Other) << "the middle button";
  EXPECT_EQ(mice[0].at.x, mid.x);
  EXPECT_EQ(mice[0].at.y, mid.y);
  EXPECT_TRUE(mice[0].injected);
  EXPECT_LE(mice[0].time, mice[1].time);
  EXPECT_EQ(port_->WindowAt(mid), editorWindow_);
  EXPECT_EQ(port_->TopLevelWindow(port_->WindowAt(mid)), editorWindow_);
  EXPECT_EQ(port_->WindowAt(Point{-50, -50}), 0u);
}

TEST_F(DesktopTest, AQuitBeforeTheLoopEndsItAtOnce) {
  port_->QuitMessageLoop();
  int ticks = 0;
  port_->RunMessageLoop(10ms, [&] { ++ticks; });
  EXPECT_EQ(ticks, 0);

  // The next loop runs until a quit from another thread.
  std::atomic<int> running{0};
  std::thread quitter([&] {
    PollFor([&] { return running.load() >= 2; });
    port_->QuitMessageLoop();
  });
  port_->RunMessageLoop(10ms, [&] { running.fetch_add(1); });
  quitter.join();
  EXPECT_GE(running.load(), 2);
}

TEST_F(HooksTest, ALostConnectionIsNoticedAndTheHooksComeBack) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "libX11's handling of a broken connection trips the thread sanitizer";
#endif
  ASSERT_TRUE(After({"xdotool", "key", "a"}));
  ASSERT_GE(testing::x11::CutOwnConnections(), 1);
  // Keys are recorded again once the dead connection is seen and the hooks installed anew.
  const std::uint64_t before = store_.Current().Version;
  EXPECT_TRUE(PollFor([&] {
    run({"xdotool", "key", "b"});
    return PollFor([&] { return store_.Current().Version > before + 1; }, 300ms);
  }, 15s));
  EXPECT_FALSE(store_.LastInstallError());
  // Window queries work again too, once their own connection has been opened anew.
  EXPECT_TRUE(PollFor([&] {
    run({"xdotool", "key", "c"});
    return PollFor([&] { return store_.Current().PID == editor_->pid(); }, 300ms);
  }, 15s));
  run({"xdotool", "key", "ctrl+a", "BackSpace"});
}


// A connection of the test's own, to lock keyboard groups and press keys as a device would.
class TestDisplay {
 public:
  TestDisplay() : d_(XOpenDisplay(nullptr)) {}
  ~TestDisplay() {
    if (d_ != nullptr) quillmere::base::x11::CloseDisplay(d_);
  }
  TestDisplay(const TestDisplay&) = delete;
  TestDisplay& operator=(const TestDisplay&) = delete;
  Display* get() const { return d_; }
  void LockGroup(unsigned group) {
    XkbLockGroup(d_, XkbUseCoreKbd, group);
    XSync(d_, False);
  }
  void Tap(unsigned keycode) {
    XTestFakeKeyEvent(d_, keycode, True, CurrentTime);
    XTestFakeKeyEvent(d_, keycode, False, CurrentTime);
    XSync(d_, False);
  }

 private:
  Display* d_;
};

TEST_F(DesktopTest, TheLockedKeyboardGroupGivesTheLanguageAndTheKeysMeaning) {
  TestDisplay test;
  ASSERT_NE(test.get(), nullptr);
  HookThread hooks(*port_);
  ASSERT_TRUE(hooks.Installed());
  // The key right of Tab: Q on the US layout, A on the French one.
  const unsigned key = XKeysymToKeycode(test.get(), XK_Tab) + 1;
  auto tapped = [&] {
    hooks.Clear();
    test.Tap(key);
    return PollFor([&] { return !hooks.Keys().empty(); }) ? hooks.Keys().front().key : 0u;
  };

  struct Case {
    std::vector<std::string> layout;
    unsigned group;
    const char* language;
    std::uint32_t key;
  };
  const Case cases[] = {
      {{"-layout", "us,in", "-variant", ",tam"}, 1, "ta", 0},
      {{"-layout", "us,in", "-variant", ",tam"}, 0, "en", vk::Key('Q')},
      {{"-layout", "us,fr"}, 1, "fr", vk::Key('A')},
      {{"-layout", "de,cn"}, 1, "zh", 0},
      {{"-layout", "us"}, 0, "en", vk::Key('Q')},
  };
  for (const Case& c : cases) {
    std::vector<std::string> command{"setxkbmap"};
    command.insert(command.end(), c.layout.begin(), c.layout.end());
    ASSERT_TRUE(run(command));
    test.LockGroup(c.group);
    EXPECT_TRUE(PollFor([&] { return port_->KeyboardLanguage(editorWindow_) == c.language; }))
        << c.layout[1] << " group " << c.group << ": " << port_->KeyboardLanguage(editorWindow_);
    if (c.key != 0) {
      // The sensor's copy of the key map follows the new layout and its group.
      EXPECT_TRUE(PollFor([&] { return tapped() == c.key; })) << c.layout[1] << " group " << c.group;
    }
  }
  // Without an input method, Chinese on the keyboard is taken for composing input; Tamil types
  // directly and keeps its language for the boundary rule.
  ASSERT_TRUE(run({"setxkbmap", "-layout", "us,in", "-variant", ",tam"}));
  test.LockGroup(1);
  EXPECT_TRUE(PollFor([&] { return KeyboardInput(*port_) == std::pair<bool, std::string>(true, "ta"); }));
  ASSERT_TRUE(run({"setxkbmap", "-layout", "us"}));
  test.LockGroup(0);
  EXPECT_TRUE(PollFor([&] { return KeyboardInput(*port_) == std::pair<bool, std::string>(true, ""); }));
}

TEST_F(DesktopTest, AWaylandSessionWithoutX11FocusIsRefusedWithAClearText) {
  TestDisplay test;
  ASSERT_NE(test.get(), nullptr);
  const Atom active = XInternAtom(test.get(), "_NET_ACTIVE_WINDOW", False);
  const ::Window root = DefaultRootWindow(test.get());
  const unsigned long editor = editorWindow_;
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);

  // With the window manager's focus on the X root, the X11 applications are within reach.
  {
    Store store(base::SystemClock(), 0);
    auto [stop, error] = Start(*port_, store);
    EXPECT_FALSE(error);
    stop();
  }
  // Without it, they are not. The window manager may set its active window again at any moment;
  // a start that saw the property back is tried again, one that saw it absent must refuse.
  auto activeSet = [&] {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(test.get(), root, active, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data);
    if (data != nullptr) XFree(data);
    return type != None;
  };
  std::optional<activity::Error> error;
  bool startedWithoutIt = false;
  Store store(base::SystemClock(), 0);
  const bool settled = PollFor([&] {
    XDeleteProperty(test.get(), root, active);
    XSync(test.get(), False);
    auto [stop, refused] = Start(*port_, store);
    stop();
    error = std::move(refused);
    startedWithoutIt = !error && !activeSet();
    return error.has_value() || startedWithoutIt;
  });
  XChangeProperty(test.get(), root, active, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&editor), 1);
  XSync(test.get(), False);
  ::unsetenv("WAYLAND_DISPLAY");
  ASSERT_TRUE(settled) << "the window manager kept setting its active window";
  ASSERT_TRUE(error) << "started with no X11 focus in a Wayland session";
  EXPECT_EQ(error->key, "error.activityMonitor");
  EXPECT_EQ(error->detail, kWaylandSession);
}

TEST_F(DesktopTest, TheInputMethodFollowsIBusAndItsChineseMode) {
  if (!Output({"sh", "-c", "command -v ibus-daemon"})) GTEST_SKIP() << "needs IBus (ibus, ibus-libpinyin)";
  // No input method yet.
  EXPECT_EQ(port_->InputMethod(editorWindow_, kInputMethodTimeout), std::nullopt);
  {
    Child daemon({"ibus-daemon", "--replace", "--panel=disable"});
    auto engine = [&](const char* name) {
      // Setting the engine may report a failure while the engine starts: what counts is the
      // engine in force afterwards.
      return PollFor([&] {
        run({"ibus", "engine", name});
        return Output({"ibus", "engine"}) == std::string(name) + "\n";
      }, 20s);
    };
    using IM = std::optional<InputMethodState>;
    ASSERT_TRUE(engine("libpinyin"));
    EXPECT_TRUE(PollFor([&] { return port_->InputMethod(editorWindow_, kInputMethodTimeout) == IM({true, true}); }));
    EXPECT_EQ(port_->KeyboardLanguage(editorWindow_), "zh");
    EXPECT_EQ(KeyboardInput(*port_), (std::pair<bool, std::string>(false, "zh")));

    // Shift turns the engine to English, as the engine announces; the editor has to take the
    // keys through IBus first.
    EXPECT_TRUE(PollFor([&] {
      run({"xdotool", "key", "shift"});
      return PollFor([&] { return port_->InputMethod(editorWindow_, kInputMethodTimeout) == IM({true, false}); }, 1s);
    }, 20s));
    EXPECT_EQ(KeyboardInput(*port_), (std::pair<bool, std::string>(true, "zh")));

    ASSERT_TRUE(engine("xkb:us::eng"));
    EXPECT_TRUE(PollFor([&] { return port_->InputMethod(editorWindow_, kInputMethodTimeout) == IM({false, false}); }));
    EXPECT_EQ(port_->KeyboardLanguage(editorWindow_), "en");
    run({"ibus", "exit"});
  }
  EXPECT_TRUE(PollFor([&] { return port_->InputMethod(editorWindow_, kInputMethodTimeout) == std::nullopt; }));

  // An IBus that comes back is followed again.
  Child again({"ibus-daemon", "--replace", "--panel=disable"});
  EXPECT_TRUE(PollFor([&] { return port_->InputMethod(editorWindow_, kInputMethodTimeout) != std::nullopt; }, 20s));
  run({"ibus", "exit"});
}


// A program's input context in Fcitx 5, as a toolkit's input-method module makes one: created on
// a bus connection of the test's own and given the focus.
class FcitxContext {
 public:
  FcitxContext() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr) return;
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus_ == nullptr) return;
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a(ss)"));
    g_variant_builder_add(&args, "(ss)", "program", "activity-desktop-tests");
    GVariant* reply = call("/org/freedesktop/portal/inputmethod", "org.fcitx.Fcitx.InputMethod1",
                           "CreateInputContext", g_variant_new("(a(ss))", &args));
    if (reply == nullptr) return;
    const gchar* path = nullptr;
    g_variant_get_child(reply, 0, "&o", &path);
    path_ = path;
    g_variant_unref(reply);
  }
  ~FcitxContext() {
    if (bus_ != nullptr) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
  }
  FcitxContext(const FcitxContext&) = delete;
  FcitxContext& operator=(const FcitxContext&) = delete;

  bool Made() const { return !path_.empty(); }
  bool TakeFocus() { return done(call(path_.c_str(), "org.fcitx.Fcitx.InputContext1", "FocusIn", nullptr)); }
  // Turns the input method of the focused context on or off, as its hotkey does.
  bool Activate(bool on) {
    return done(call("/controller", "org.fcitx.Fcitx.Controller1", on ? "Activate" : "Deactivate", nullptr));
  }

 private:
  GVariant* call(const char* path, const char* interface, const char* method, GVariant* args) {
    return g_dbus_connection_call_sync(bus_, "org.fcitx.Fcitx5", path, interface, method, args, nullptr,
                                       G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
  }
  static bool done(GVariant* reply) {
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }
  GDBusConnection* bus_ = nullptr;
  std::string path_;
};

TEST_F(DesktopTest, TheInputMethodFollowsFcitxForTheFocusedInputContext) {
  if (!Output({"sh", "-c", "command -v fcitx5"})) GTEST_SKIP() << "needs Fcitx 5 (fcitx5, fcitx5-chinese-addons)";
  // Fcitx with its settings in the test's folder: the US keyboard and Pinyin.
  const auto config = dir_ / "fcitx-config";
  std::filesystem::create_directories(config / "fcitx5");
  std::ofstream(config / "fcitx5" / "profile") << "[Groups/0]\nName=Default\nDefault Layout=us\nDefaultIM=pinyin\n\n"
                                                  "[Groups/0/Items/0]\nName=keyboard-us\nLayout=\n\n"
                                                  "[Groups/0/Items/1]\nName=pinyin\nLayout=\n\n"
                                                  "[GroupOrder]\n0=Default\n";
  using IM = std::optional<InputMethodState>;
  EXPECT_EQ(port_->InputMethod(editorWindow_, kInputMethodTimeout), std::nullopt);
  Child fcitx({"env", "XDG_CONFIG_HOME=" + config.string(), "fcitx5", "--disable=all",
               "--enable=dbus,dbusfrontend,pinyin,keyboard"});
  // Running, with no input context in focus: keys pass straight through.
  EXPECT_TRUE(PollFor([&] { return port_->InputMethod(editorWindow_, kInputMethodTimeout) == IM({false, false}); }, 20s));

  FcitxContext context;
  ASSERT_TRUE(PollFor([&] { return context.Made(); }) || context.Made());
  ASSERT_TRUE(context.TakeFocus());
  ASSERT_TRUE(context.Activate(true));
  EXPECT_TRUE(PollFor([&] { return port_->InputMethod(editorWindow_, kInputMethodTimeout) == IM({true, true}); }));
  EXPECT_EQ(port_->KeyboardLanguage(editorWindow_), "zh");
  EXPECT_EQ(KeyboardInput(*port_), (std::pair<bool, std::string>(false, "zh")));

  ASSERT_TRUE(context.Activate(false));
  EXPECT_TRUE(PollFor([&] { return port_->InputMethod(editorWindow_, kInputMethodTimeout) == IM({false, false}); }));
  EXPECT_EQ(KeyboardInput(*port_), (std::pair<bool, std::string>(true, "")));
}

// A settings manager of the test's own: it owns the screen's settings selection and publishes the
// settings on its window until it ends.
class SettingsManager {
 public:
  explicit SettingsManager(const std::vector<std::uint8_t>& settings) {
    Display* d = display_.get();
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    const Atom property = XInternAtom(d, "_XSETTINGS_SETTINGS", False);
    XChangeProperty(d, window_, property, property, 8, PropModeReplace, settings.data(),
                    static_cast<int>(settings.size()));
    const std::string selection = "_XSETTINGS_S" + std::to_string(DefaultScreen(d));
    XSetSelectionOwner(d, XInternAtom(d, selection.c_str(), False), window_, CurrentTime);
    XSync(d, False);
  }
  ~SettingsManager() {
    XDestroyWindow(display_.get(), window_);
    XSync(display_.get(), False);
  }
  SettingsManager(const SettingsManager&) = delete;
  SettingsManager& operator=(const SettingsManager&) = delete;

 private:
  TestDisplay display_;
  ::Window window_ = 0;
};

TEST_F(HooksTest, TheDesktopsClickSettingsDecideWhatADragIs) {
  {
    auto fresh = NewX11InputPort(nullptr);
    const ClickMetrics defaults = fresh->Metrics();
    EXPECT_EQ(defaults.doubleClickTime, 400u) << "no settings manager runs: the toolkit's defaults";
    EXPECT_EQ(defaults.dragWidth, 8);
  }
  SettingsManager manager(SettingsBytes(false)
                              .Integer("Net/DoubleClickTime", 250)
                              .Integer("Net/DoubleClickDistance", 2)
                              .Integer("Net/DndDragThreshold", 40)
                              .Done());
  const ClickMetrics m = port_->Metrics();
  EXPECT_EQ(m.doubleClickTime, 250u);
  EXPECT_EQ(m.doubleClickWidth, 2);
  EXPECT_EQ(m.dragHeight, 40);

  const Point mid = EditorMiddle();
  ASSERT_TRUE(run({"xdotool", "mousemove", std::to_string(mid.x), std::to_string(mid.y)}));
  // 20 pixels is a drag by the default threshold, not by this desktop's.
  auto shortDrag = Drag(20);
  ASSERT_TRUE(shortDrag);
  EXPECT_FALSE(shortDrag->Selecting);
  auto longDrag = Drag(60);
  ASSERT_TRUE(longDrag);
  EXPECT_TRUE(longDrag->Selecting);
}

}  // namespace
}  // namespace quillmere::activity::linux_x11
