#include "app/ui/tray.hpp"

#include <QAction>
#include <QBuffer>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QKeySequence>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

#include <array>

#include "app/preview.hpp"
#include "app/settings_view.hpp"
#include "app/ui/sparkle_feedback.hpp"
#include "applog/applog.hpp"
#include "base/embedded.hpp"
#include "indicator/sparkle.hpp"
#include "localize/localize.hpp"

namespace quillmere::app::ui {

std::span<const base::EmbeddedFile> TrayImageFiles();

using localize::T;

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// A menu entry with its ID and, when it has one, its accelerator. The accelerator is only shown:
// the program's global shortcuts are registered elsewhere, so the entry never takes the keys
// itself outside its own menu.
QAction* addEntry(QMenu* menu, const char* id, std::string_view accelerator = {}) {
  auto* action = menu->addAction(QString());
  action->setObjectName(QString::fromLatin1(id));
  if (!accelerator.empty()) {
    action->setShortcut(QKeySequence(qs(Keys(accelerator))));
    action->setShortcutContext(Qt::WidgetShortcut);
    action->setShortcutVisibleInContextMenu(true);
  }
  return action;
}

}  // namespace

std::string Keys(std::string_view accelerator) {
  std::string shown;
  std::size_t from = 0;
  for (;;) {
    const auto plus = accelerator.find('+', from);
    const auto part = accelerator.substr(from, plus == std::string_view::npos ? std::string_view::npos : plus - from);
    if (from > 0) shown += '+';
    shown += (part == "CommandOrControl" || part == "CmdOrCtrl") ? std::string("Ctrl") : std::string(part);
    if (plus == std::string_view::npos) break;
    from = plus + 1;
  }
  return shown;
}

std::string TrayTip(bool on) { return T(on ? "tray.tip.on" : "tray.tip.off"); }

QByteArray TrayImage() {
  for (const auto& file : TrayImageFiles()) {
    if (file.name == "tray.png") return QByteArray(file.data.data(), static_cast<qsizetype>(file.data.size()));
  }
  return {};
}

QImage DecodePng(const QByteArray& png) {
  QBuffer buffer;
  buffer.setData(png);
  if (!buffer.open(QIODevice::ReadOnly)) return {};
  QImageReader reader(&buffer, "PNG");
  reader.setAutoDetectImageFormat(false);
  return reader.read();
}

namespace {

std::uint32_t crc32(const char* data, std::size_t size, std::uint32_t crc = 0) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ static_cast<std::uint8_t>(data[i])) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void appendBigEndian(QByteArray& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.append(static_cast<char>((value >> shift) & 0xFF));
}

void appendChunk(QByteArray& out, const char (&type)[5], const QByteArray& data) {
  appendBigEndian(out, static_cast<std::uint32_t>(data.size()));
  const qsizetype start = out.size();
  out.append(type, 4);
  out.append(data);
  appendBigEndian(out, crc32(out.constData() + start, static_cast<std::size_t>(out.size() - start)));
}

}  // namespace

QByteArray EncodePng(const QImage& image) {
  if (image.isNull()) return {};
  const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
  const int width = rgba.width();
  const int height = rgba.height();
  QByteArray header;
  appendBigEndian(header, static_cast<std::uint32_t>(width));
  appendBigEndian(header, static_cast<std::uint32_t>(height));
  header.append(char{8});  // bits per channel
  header.append(char{6});  // red, green, blue and alpha
  header.append(3, char{0});  // deflate, adaptive filtering, not interlaced
  // Each row: no filter, then its pixels.
  QByteArray rows;
  const auto rowBytes = static_cast<qsizetype>(width) * 4;
  rows.reserve((rowBytes + 1) * height);
  for (int y = 0; y < height; ++y) {
    rows.append(char{0});
    rows.append(reinterpret_cast<const char*>(rgba.constScanLine(y)), rowBytes);
  }
  // Qt's compressed form is a zlib stream after a four-byte length.
  const QByteArray compressed = qCompress(rows).mid(4);
  QByteArray out("\x89PNG\r\n\x1a\n", 8);
  appendChunk(out, "IHDR", header);
  appendChunk(out, "IDAT", compressed);
  appendChunk(out, "IEND", {});
  return out;
}

QByteArray Recolor(const QByteArray& png, const std::function<void(std::span<std::uint8_t, 4> rgba)>& pixel) {
  const QImage decoded = DecodePng(png);
  if (decoded.isNull()) return png;
  QImage image = decoded.convertToFormat(QImage::Format_RGBA8888);
  for (int y = 0; y < image.height(); ++y) {
    auto* row = image.scanLine(y);
    for (int x = 0; x < image.width(); ++x) pixel(std::span<std::uint8_t, 4>(row + static_cast<std::ptrdiff_t>(x) * 4, 4));
  }
  QByteArray out = EncodePng(image);
  return out.isEmpty() ? png : out;
}

QByteArray FadedTrayImage(const QByteArray& png) {
  // In whole numbers, so that the product is truncated exactly.
  return Recolor(png, [](std::span<std::uint8_t, 4> rgba) {
    rgba[3] = static_cast<std::uint8_t>(rgba[3] * 35 / 100);
  });
}

Tray::Tray(App& app, TrayCallbacks callbacks)
    : app_(app), callbacks_(std::move(callbacks)), base_(TrayImage()) {
  const bool on = automatic();
  menu_ = new QMenu();
  menu_->setObjectName("trayMenu");
  auto_ = addEntry(menu_, "auto", kAutomaticAccelerator);
  auto_->setCheckable(true);
  auto_->setChecked(on);
  translate_ = addEntry(menu_, "translate", kTranslateAccelerator);
  menu_->addSeparator();
  update_ = addEntry(menu_, "update");
  update_->setVisible(false);
  settings_ = addEntry(menu_, "settings");
  logs_ = addEntry(menu_, "logs");
  menu_->addSeparator();
  quit_ = addEntry(menu_, "quit", kQuitAccelerator);

  connect(auto_, &QAction::triggered, this, [this](bool checked) { setAutomatic(checked); });
  connect(translate_, &QAction::triggered, this, [this] { (void)app_.manual.TryPut({}); });
  connect(update_, &QAction::triggered, this, [this] { trayUpdate(); });
  connect(settings_, &QAction::triggered, this, [this] {
    if (callbacks_.showSettings) callbacks_.showSettings();
  });
  connect(logs_, &QAction::triggered, this, [this] { exportLogs(); });
  connect(quit_, &QAction::triggered, this, [this] {
    if (callbacks_.quit) callbacks_.quit();
  });

  icon_ = new QSystemTrayIcon(this);
  setImage(image(on));
  icon_->setToolTip(qs(TrayTip(on)));
  // A right click pops the menu up at the pointer; a left click shows the settings window.
  icon_->setContextMenu(menu_);
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger && callbacks_.showSettings) callbacks_.showSettings();
  });
  relabelTray();
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    applog::Log("tray: the desktop has no notification area yet; the icon appears when one starts");
  }
  icon_->show();
}

Tray::~Tray() {
  ++trayFrames_;
  workers_.clear();  // joins them
  if (icon_) icon_->setContextMenu(nullptr);
  delete icon_;
  icon_ = nullptr;
  delete menu_;
}

const QByteArray& Tray::image(bool on) const {
  if (on) return base_;
  if (faded_.isEmpty()) faded_ = FadedTrayImage(base_);
  return faded_;
}

bool Tray::automatic() const {
  std::lock_guard lock(app_.mu);
  return app_.cfg.Automatic;
}

QAction* Tray::entry(std::string_view id) const {
  for (auto* action : menu_->actions()) {
    if (action->objectName().toStdString() == id) return action;
  }
  return nullptr;
}

void Tray::relabelTray() {
  const bool on = automatic();
  auto_->setText(qs(T("tray.auto")));
  translate_->setText(qs(T("tray.translate")));
  settings_->setText(qs(T("tray.settings")));
  logs_->setText(qs(T("tray.exportLogs")));
  quit_->setText(qs(T("tray.quit")));
  if (!update_->isVisible()) update_->setText(qs(T("update.check")));
  // The menu's own layout direction follows the interface language.
  menu_->setLayoutDirection(localize::RightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
  icon_->setToolTip(qs(TrayTip(on)));
  if (callbacks_.refreshUpdate) callbacks_.refreshUpdate();
}

void Tray::showUpdate(const std::string& label) {
  if (label.empty()) {
    update_->setVisible(false);
    update_->setText(qs(T("update.check")));
    return;
  }
  update_->setText(qs(label));
  update_->setVisible(true);
}

void Tray::trayUpdate() {
  bool staged = false;
  {
    std::lock_guard lock(app_.mu);
    staged = !app_.update.staged.empty();
  }
  if (staged) {
    if (callbacks_.restartToUpdate) startWorker(callbacks_.restartToUpdate);
    return;
  }
  if (callbacks_.showSettings) callbacks_.showSettings();
}

void Tray::toggleAutomatic() { setAutomatic(!automatic()); }

void Tray::setAutomatic(bool on) {
  bool changed = false;
  {
    std::lock_guard lock(app_.mu);
    changed = app_.cfg.Automatic != on;
    app_.cfg.Automatic = on;
  }
  if (changed) {
    app_.scheduleSave();
    showAutoNotice(on);
  }
  syncAutoState(on);
}

void Tray::showAutoNotice(bool on) {
  bool shown = false;
  {
    std::lock_guard lock(app_.mu);
    shown = !app_.previewSource.empty();
  }
  if (shown) ShowPreviewNotice(app_, T(on ? "preview.auto.on.tip" : "preview.auto.off.tip"), kAutomaticNoticeFor);
  if (callbacks_.redrawWindows) callbacks_.redrawWindows();
}

void Tray::syncAutoState(bool on) {
  setImage(image(on));
  icon_->setToolTip(qs(TrayTip(on)));
  if (auto_->isChecked() != on) auto_->setChecked(on);
  if (callbacks_.redrawWindows) callbacks_.redrawWindows();
}

void Tray::setOpenAtLogin(bool on) {
  SetOpenAtLogin(app_, on);
  if (callbacks_.redrawWindows) callbacks_.redrawWindows();
}

void Tray::setImage(const QByteArray& png) {
  shown_ = png;
  icon_->setIcon(QIcon(QPixmap::fromImage(DecodePng(png))));
}

void Tray::showTraySparkle(SparkleLook look) { playTraySparkle(image(automatic()), look); }

void Tray::playTraySparkle(const QByteArray& icon, SparkleLook look) {
  const std::uint64_t generation = ++trayFrames_;
  frame(generation, app_.clock.Now(), icon, look);
}

void Tray::frame(std::uint64_t generation, base::TimePoint start, const QByteArray& icon, SparkleLook look) {
  // A newer animation or a restore took over.
  if (generation != trayFrames_) return;
  const auto state = IndicatorState(look);
  const indicator::Frame f = indicator::At(state, app_.clock.Now() - start);
  setImage(WithSparkle(icon, state, f.angle, f.scale, f.opacity));
  ++framesDrawn_;
  if (f.done) return;
  QTimer::singleShot(kTrayFrameEvery, this, [this, generation, start, icon, look] { frame(generation, start, icon, look); });
}

void Tray::restoreTray() {
  ++trayFrames_;
  setImage(image(automatic()));
}

void Tray::exportLogs() {
  startWorker([this, tray = QPointer<Tray>(this)] {
    auto archive = ExportDiagnostics(app_);
    if (!archive) return;
    QMetaObject::invokeMethod(
        this,
        [tray, file = archive->string()] {
          if (tray && tray->callbacks_.revealFile) tray->callbacks_.revealFile(file);
        },
        Qt::QueuedConnection);
  });
}

void Tray::startWorker(std::function<void()> work) {
  // Finished workers are let go before a new one starts.
  std::erase_if(workers_, [](const Worker& w) { return w.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back(Worker{done, std::jthread([work = std::move(work), done] {
                              work();
                              done->store(true);
                            })});
}

}  // namespace quillmere::app::ui
