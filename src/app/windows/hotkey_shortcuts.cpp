// Global shortcuts on Windows: hot keys registered for a thread of their own, whose message loop
// receives WM_HOTKEY and runs the shortcut's action. A hot key belongs to the thread that
// registered it, so registering is work handed to that thread, which answers with the outcome.
// The system refuses a chord that another program (or another thread) already holds, and holding
// a chord down acts once (MOD_NOREPEAT).

#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/shortcuts.hpp"
#include "base/windows/wide.hpp"

namespace quillmere::app {
namespace {

// The thread message that tells the shortcuts' thread that work is queued.
constexpr UINT kWorkQueued = WM_APP + 1;

// The virtual key of an accelerator's key; 0 for a name it does not know.
UINT virtualKey(const std::string& key) {
  // Letters and digits are their own (upper-case ASCII) codes.
  if (key.size() == 1) return static_cast<unsigned char>(key[0]);
  if (key.size() >= 2 && key[0] == 'F' && key.find_first_not_of("0123456789", 1) == std::string::npos) {
    const int n = std::stoi(key.substr(1));
    return n >= 1 && n <= 24 ? static_cast<UINT>(VK_F1 + n - 1) : 0;
  }
  static constexpr std::pair<std::string_view, UINT> kNamed[] = {
      {"Space", VK_SPACE},   {"Tab", VK_TAB},       {"Enter", VK_RETURN},   {"Escape", VK_ESCAPE},
      {"Backspace", VK_BACK}, {"Delete", VK_DELETE}, {"Insert", VK_INSERT}, {"Home", VK_HOME},
      {"End", VK_END},       {"PageUp", VK_PRIOR},  {"PageDown", VK_NEXT},  {"Up", VK_UP},
      {"Down", VK_DOWN},     {"Left", VK_LEFT},     {"Right", VK_RIGHT}};
  for (auto [name, vk] : kNamed) {
    if (key == name) return vk;
  }
  return 0;
}

// One piece of work for the shortcuts' thread and the slot for its answer.
struct Job {
  std::function<std::optional<std::string>()> work;
  std::optional<std::string> answer;
  bool done = false;
};

struct HotKey {
  int id = 0;
  UINT modifiers = 0;  // without MOD_NOREPEAT
  UINT vk = 0;
  std::function<void()> action;
};

class HotKeyShortcuts final : public GlobalShortcuts {
 public:
  HotKeyShortcuts() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return threadId_ != 0; });
  }

  ~HotKeyShortcuts() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    // A full queue refuses the quit for a moment; any other refusal means the loop has already
    // ended (its thread is gone).
    while (!PostThreadMessageW(threadId_, WM_QUIT, 0, 0) && GetLastError() == ERROR_NOT_ENOUGH_QUOTA) Sleep(1);
    thread_.join();
  }

  HotKeyShortcuts(const HotKeyShortcuts&) = delete;
  HotKeyShortcuts& operator=(const HotKeyShortcuts&) = delete;

  std::optional<std::string> Register(std::string_view accelerator, std::function<void()> action) override {
    auto parsed = ParseAccelerator(accelerator);
    if (!parsed) return parsed.error();
    // The job lives here: this call waits until the thread has answered it or never will.
    Job mine;
    Job* const job = &mine;
    job->work = [this, acc = *parsed, action = std::move(action)]() mutable { return add(acc, std::move(action)); };
    {
      std::lock_guard lock(mu_);
      if (stopping_) return parsed->Text() + " could not be registered: the shortcuts are closing";
      queue_.push_back(job);
    }
    if (!PostThreadMessageW(threadId_, kWorkQueued, 0, 0)) {
      const DWORD error = GetLastError();
      std::lock_guard lock(mu_);
      // Still queued: the thread never saw it. Otherwise an earlier wake took it along.
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (*it == job) {
          queue_.erase(it);
          return parsed->Text() + " could not be registered: " + base::Win32ErrorText("PostThreadMessage", error);
        }
      }
    }
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return job->done; });
    return job->answer;
  }

 private:
  void run() {
    MSG msg{};
    // The queue exists from the first message call on; the constructor waits for it.
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    {
      std::lock_guard lock(mu_);
      threadId_ = GetCurrentThreadId();
    }
    changed_.notify_all();
    for (;;) {
      const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
      if (got == 0 || got == -1) break;
      if (msg.hwnd == nullptr && msg.message == WM_HOTKEY) {
        for (const HotKey& h : hotKeys_) {
          if (static_cast<WPARAM>(h.id) == msg.wParam && h.action) h.action();
        }
        continue;
      }
      if (msg.hwnd == nullptr && msg.message == kWorkQueued) {
        serve();
        continue;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    for (const HotKey& h : hotKeys_) UnregisterHotKey(nullptr, h.id);
    hotKeys_.clear();
    // Work that arrived while stopping is answered, so that no caller waits for ever.
    serve();
  }

  // Runs the queued work on this thread and hands each answer back.
  void serve() {
    std::deque<Job*> work;
    {
      std::lock_guard lock(mu_);
      work.swap(queue_);
    }
    for (Job* job : work) {
      auto answer = job->work();
      std::lock_guard lock(mu_);
      job->answer = std::move(answer);
      job->done = true;
    }
    if (!work.empty()) changed_.notify_all();
  }

  // On the thread: registers the chord for this thread, or says why not.
  std::optional<std::string> add(const Accelerator& acc, std::function<void()> action) {
    const std::string shown = acc.Text();
    const UINT vk = virtualKey(acc.key);
    if (vk == 0) return shown + " could not be registered: the keyboard has no " + acc.key + " key";
    UINT modifiers = 0;
    if (acc.ctrl) modifiers |= MOD_CONTROL;
    if (acc.alt) modifiers |= MOD_ALT;
    if (acc.shift) modifiers |= MOD_SHIFT;
    if (acc.super) modifiers |= MOD_WIN;
    for (const HotKey& h : hotKeys_) {
      if (h.vk == vk && h.modifiers == modifiers) return shown + " is already registered";
    }
    // Identifiers 0 to 0xBFFF are the application's.
    if (nextId_ > 0xBFFF) return shown + " could not be registered: no hot key identifier is left";
    const int id = nextId_++;
    if (!RegisterHotKey(nullptr, id, modifiers | MOD_NOREPEAT, vk)) {
      const DWORD error = GetLastError();
      if (error == ERROR_HOTKEY_ALREADY_REGISTERED) return shown + " is already taken by another program";
      return shown + " could not be registered: " + base::Win32ErrorText("RegisterHotKey", error);
    }
    hotKeys_.push_back(HotKey{id, modifiers, vk, std::move(action)});
    return std::nullopt;
  }

  std::thread thread_;
  std::mutex mu_;  // guards the queue, the answers, threadId_ until it is set and stopping_
  std::condition_variable changed_;
  std::deque<Job*> queue_;
  DWORD threadId_ = 0;
  bool stopping_ = false;
  // The thread's own.
  std::vector<HotKey> hotKeys_;
  int nextId_ = 1;
};

}  // namespace

std::expected<std::unique_ptr<GlobalShortcuts>, std::string> OpenGlobalShortcuts() {
  return std::make_unique<HotKeyShortcuts>();
}

}  // namespace quillmere::app
