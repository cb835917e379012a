#pragma once

// The settings window: created once at start, only hidden afterwards. A header with the
// automatic switch and its summary, then the translation, quick translation and further
// sections, and the status line at the bottom. Every control edits the application record in a
// frame (settings_view.hpp); the window draws itself from the record again after each frame and
// whenever the record asks it to.

#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/settings_view.hpp"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QSlider;
class QTimer;

namespace quillmere::app {
class App;
class Updates;
}

namespace quillmere::app::ui {

class AccountCard;
class ClampedLabel;
class IconButton;
class LanguagePickers;
class SettingsBlock;
class SettingsGroup;
class SettingsRow;
class SettingsSpinner;
class SettingsSwitch;
class TintedBox;
class AppBadge;
class StatusDot;

// What the window asks of the rest of the program.
struct SettingsCallbacks {
  // The tray and the windows follow a new automatic state. Called from a worker; must not block.
  std::function<void(bool on)> syncAutoState;
  // Applies an interface language (empty: follow the system). UI thread.
  std::function<void(const std::string& code)> applyLocale;
  // Shows an exported file in the file manager. UI thread.
  std::function<void(const std::filesystem::path& file)> revealFile;
  // The update flows the update card and the update switches start; without them the update
  // loop is only woken through the application record.
  Updates* updates = nullptr;
};

class SettingsWindow final : public QWidget {
 public:
  explicit SettingsWindow(App& app, SettingsCallbacks callbacks = {});
  ~SettingsWindow() override;

  // Redraws from the application record; UI thread only.
  void refresh();

  // Runs one frame: the change under the app lock, the end-of-frame rules, the actions on
  // workers, then a redraw. UI thread only.
  void frame(const std::function<void(std::vector<Action>&)>& change);

  // The start-up work on workers: the account session's refresh, and the on-device engine's
  // check when it is the provider for a chosen source language.
  void startBackgroundChecks();
  // Waits until every action started so far has finished (tests and shutdown).
  void waitForWorkers();

  // Decides about a close request: return true to let the window close.
  std::function<bool(QCloseEvent*)> onClose;

  QString statusText() const;
  SettingsState& state() { return state_; }
  // The names of the rows and blocks shown, section by section, in order.
  std::vector<std::string> shownRows() const;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void build();
  void buildTranslation(QWidget* parent);
  void buildQuick(QWidget* parent);
  void buildMore(QWidget* parent);
  void translateQuick();
  void copyQuick();
  void fitPickers();
  void buildUpdateCard();
  // Starts an update flow on a worker after a frame; without the flows, wakes the update loop.
  void updateAction(std::vector<Action>& actions, std::function<void(Updates&)> flow);

  App& app_;
  SettingsCallbacks callbacks_;
  SettingsState state_;
  FrameHooks hooks_;
  capture::Permission permission_;
  std::string permissionLanguage_;  // the interface language permission_ was read in

  // Header.
  QWidget* header_ = nullptr;
  AppBadge* badge_ = nullptr;
  QLabel* name_ = nullptr;
  StatusDot* dot_ = nullptr;
  ClampedLabel* summary_ = nullptr;
  SettingsSwitch* automatic_ = nullptr;
  QScrollArea* scroll_ = nullptr;

  // Permission card.
  TintedBox* permissionCard_ = nullptr;
  QLabel* permissionTitle_ = nullptr;
  QLabel* permissionBody_ = nullptr;
  QPushButton* permissionGrant_ = nullptr;
  QPushButton* permissionRecheck_ = nullptr;

  // Translation.
  QLabel* translationHeading_ = nullptr;
  SettingsGroup* translation_ = nullptr;
  SettingsRow* languages_ = nullptr;
  LanguagePickers* pickers_ = nullptr;
  SettingsRow* pause_ = nullptr;
  QSlider* pauseSlider_ = nullptr;
  QLabel* pauseValue_ = nullptr;
  SettingsRow* service_ = nullptr;
  QComboBox* serviceList_ = nullptr;
  SettingsRow* style_ = nullptr;
  QComboBox* styleList_ = nullptr;
  SettingsBlock* customStyle_ = nullptr;
  QPlainTextEdit* customStyleText_ = nullptr;
  SettingsRow* englishVariant_ = nullptr;
  SettingsRow* japaneseRegister_ = nullptr;
  SettingsRow* koreanRegister_ = nullptr;
  QComboBox* englishList_ = nullptr;
  QComboBox* japaneseList_ = nullptr;
  QComboBox* koreanList_ = nullptr;
  SettingsRow* styleUnavailable_ = nullptr;
  SettingsRow* endpoint_ = nullptr;
  QLineEdit* endpointText_ = nullptr;
  SettingsRow* model_ = nullptr;
  QLineEdit* modelText_ = nullptr;
  SettingsRow* apiKey_ = nullptr;
  QLineEdit* apiKeyText_ = nullptr;
  SettingsBlock* account_ = nullptr;
  AccountCard* accountCard_ = nullptr;
  SettingsRow* localResources_ = nullptr;
  SettingsRow* context_ = nullptr;
  SettingsSwitch* contextSwitch_ = nullptr;
  SettingsBlock* glossary_ = nullptr;
  QPlainTextEdit* glossaryText_ = nullptr;

  // Quick translation.
  QLabel* quickHeading_ = nullptr;
  SettingsGroup* quick_ = nullptr;
  QPlainTextEdit* input_ = nullptr;
  QPushButton* translate_ = nullptr;
  SettingsSpinner* translateSpinner_ = nullptr;
  QWidget* quickError_ = nullptr;
  QLabel* quickErrorText_ = nullptr;
  TintedBox* quickResult_ = nullptr;
  QLabel* quickResultText_ = nullptr;
  IconButton* copy_ = nullptr;
  QTimer* copiedTimer_ = nullptr;

  // More.
  SettingsGroup* more_ = nullptr;
  SettingsRow* interfaceLanguage_ = nullptr;
  QComboBox* interfaceList_ = nullptr;
  SettingsRow* openAtLogin_ = nullptr;
  SettingsSwitch* openAtLoginSwitch_ = nullptr;
  SettingsRow* browserHost_ = nullptr;
  SettingsSwitch* browserHostSwitch_ = nullptr;
  SettingsRow* autoUpdate_ = nullptr;
  SettingsSwitch* autoUpdateSwitch_ = nullptr;
  SettingsRow* autoDownload_ = nullptr;
  SettingsSwitch* autoDownloadSwitch_ = nullptr;
  SettingsRow* autoRestart_ = nullptr;
  SettingsSwitch* autoRestartSwitch_ = nullptr;
  SettingsRow* build_ = nullptr;
  SettingsSpinner* checkSpinner_ = nullptr;
  QPushButton* checkUpdates_ = nullptr;
  SettingsBlock* updateCard_ = nullptr;
  TintedBox* newsBox_ = nullptr;
  QLabel* newsTitle_ = nullptr;
  QLabel* newsNotes_ = nullptr;
  QPushButton* dismissNews_ = nullptr;
  QWidget* updateError_ = nullptr;
  QLabel* updateErrorText_ = nullptr;
  TintedBox* stagedBox_ = nullptr;
  QLabel* stagedTitle_ = nullptr;
  QLabel* stagedNotes_ = nullptr;
  SettingsSpinner* installSpinner_ = nullptr;
  QLabel* stagedHint_ = nullptr;
  QPushButton* restart_ = nullptr;
  QLabel* stuckHint_ = nullptr;
  TintedBox* offeredBox_ = nullptr;
  QLabel* offeredTitle_ = nullptr;
  QLabel* offeredNotes_ = nullptr;
  SettingsSpinner* downloadSpinner_ = nullptr;
  QLabel* progress_ = nullptr;
  QPushButton* download_ = nullptr;
  bool fetches_ = false;  // the download button fetches the update rather than the installer
  SettingsRow* community_ = nullptr;
  QLabel* communityLink_ = nullptr;
  SettingsRow* diagnostics_ = nullptr;
  QPushButton* exportLogs_ = nullptr;
  SettingsRow* shortcuts_ = nullptr;

  // Status bar.
  QWidget* statusBar_ = nullptr;
  ClampedLabel* status_ = nullptr;
  IconButton* dismiss_ = nullptr;

  // Last: its workers use the state above and finish before it goes.
  ActionWorkers workers_;
};

}  // namespace quillmere::app::ui
