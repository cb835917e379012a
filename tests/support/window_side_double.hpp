#pragma once

// The window side for tests: the preview card's state kept in the application record as the UI
// keeps it (a show honoured only for the current work version, a hide only for its own source),
// posted work run at once on the posting thread, the answers about the card set by the test,
// and every request and every call of the busy sparkle recorded. Safe to use from any thread.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/feedback.hpp"
#include "app/window_side.hpp"
#include "capture/snapshot.hpp"

namespace quillmere::testing {

class WindowSideDouble final : public app::WindowSide, public app::FeedbackView {
 public:
  explicit WindowSideDouble(app::App& app) : app_(app) {}

  // A show request and whether its work version was still current.
  struct Shown {
    app::PreviewShow request;
    bool honoured = false;
  };
  // A hide request and whether the card showed that source.
  struct Hidden {
    std::string source;
    bool matched = false;
  };

  // The test's answers.
  std::atomic<bool> interacting{false};
  std::atomic<bool> ownFocus{false};

  void post(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      ++posts_;
    }
    fn();
  }

  void showPreview(app::PreviewShow request) override {
    bool current = false;
    {
      std::lock_guard lock(app_.mu);
      current = request.workVersion == app_.generation + app_.workVersion;
      if (current) {
        app_.result = request.text;
        app_.previewOriginal = request.sourceText;
        app_.previewSourceText = request.source == "native" && request.snapshot ? capture::Source(*request.snapshot)
                                                                               : request.sourceText;
        app_.previewSource = request.source;
        app_.previewError = request.error;
        app_.previewAnchor = request.anchor;
        app_.previewField = request.field;
        if (request.snapshot) app_.nativeExpected = *request.snapshot;
        app_.previewVisible = true;
      }
    }
    std::lock_guard lock(mu_);
    shown_.push_back({std::move(request), current});
  }

  void hidePreview(std::string source) override {
    bool matched = false;
    {
      std::lock_guard lock(app_.mu);
      matched = app_.previewSource == source;
      if (matched) {
        app_.previewSource.clear();
        app_.previewVisible = false;
      }
    }
    std::lock_guard lock(mu_);
    hidden_.push_back({std::move(source), matched});
  }

  void hidePreviewWindow() override {
    {
      std::lock_guard lock(app_.mu);
      app_.previewVisible = false;
    }
    std::lock_guard lock(mu_);
    ++windowHides_;
  }

  void redrawSettings() override {
    std::lock_guard lock(mu_);
    ++redraws_;
  }
  bool interactingWithPreview() override { return interacting.load(); }
  bool previewHasOwnFocus() override { return ownFocus.load(); }

  // The update flows: the tray entry's labels ("" hides it), the settings window as the test
  // sets it, the quits asked for a relaunch (allowed unless the test refuses them) and the files
  // shown in their folders.
  std::atomic<bool> quitAllowed{true};
  void showUpdateInTray(std::string label) override {
    std::lock_guard lock(mu_);
    trayLabels_.push_back(std::move(label));
  }
  SettingsFacts settingsFacts() override {
    std::lock_guard lock(mu_);
    return settings_;
  }
  void SetSettingsFacts(SettingsFacts facts) {
    std::lock_guard lock(mu_);
    settings_ = facts;
  }
  bool quitForRelaunch() override {
    std::lock_guard lock(mu_);
    ++relaunchQuits_;
    return quitAllowed.load();
  }
  void showInFolder(std::filesystem::path file) override {
    std::lock_guard lock(mu_);
    shownInFolder_.push_back(std::move(file));
  }
  std::vector<std::string> TrayLabels() const {
    std::lock_guard lock(mu_);
    return trayLabels_;
  }
  int RelaunchQuits() const {
    std::lock_guard lock(mu_);
    return relaunchQuits_;
  }
  std::vector<std::filesystem::path> ShownInFolder() const {
    std::lock_guard lock(mu_);
    return shownInFolder_;
  }

  // The busy sparkle, one word per call: "show busy", "show success", "show failure", "hide",
  // "tray busy", ..., "restore".
  void ShowIndicator(app::SparkleLook look, const capture::Rect&) override { sparkle("show " + name(look)); }
  void HideIndicator() override { sparkle("hide"); }
  void PlayTraySparkle(app::SparkleLook look) override { sparkle("tray " + name(look)); }
  void RestoreTray() override { sparkle("restore"); }

  std::vector<Shown> Shows() const {
    std::lock_guard lock(mu_);
    return shown_;
  }
  // The honoured shows of one source.
  std::vector<app::PreviewShow> ShowsOf(const std::string& source) const {
    std::lock_guard lock(mu_);
    std::vector<app::PreviewShow> out;
    for (const auto& s : shown_) {
      if (s.honoured && s.request.source == source) out.push_back(s.request);
    }
    return out;
  }
  std::vector<Hidden> Hides() const {
    std::lock_guard lock(mu_);
    return hidden_;
  }
  int WindowHides() const {
    std::lock_guard lock(mu_);
    return windowHides_;
  }
  int Redraws() const {
    std::lock_guard lock(mu_);
    return redraws_;
  }
  std::vector<std::string> Sparkle() const {
    std::lock_guard lock(mu_);
    return sparkle_;
  }

 private:
  static std::string name(app::SparkleLook look) {
    return look == app::SparkleLook::Busy ? "busy" : look == app::SparkleLook::Success ? "success" : "failure";
  }
  void sparkle(std::string call) {
    std::lock_guard lock(mu_);
    sparkle_.push_back(std::move(call));
  }

  app::App& app_;
  mutable std::mutex mu_;
  std::vector<Shown> shown_;
  std::vector<Hidden> hidden_;
  std::vector<std::string> sparkle_;
  std::vector<std::string> trayLabels_;
  SettingsFacts settings_;
  int relaunchQuits_ = 0;
  std::vector<std::filesystem::path> shownInFolder_;
  int windowHides_ = 0;
  int redraws_ = 0;
  int posts_ = 0;
};

// Polls cond every millisecond until it holds or the limit passes; gives its last answer.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace quillmere::testing
