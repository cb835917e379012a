// A code editor for the capture tests that, like the code editors of the VS Code kind outside
// their screen-reader mode, shows no text to the accessibility tree: it draws its lines itself.
// Its keys behave like those editors': Ctrl+C with nothing selected copies the caret's whole line
// with its line break, Ctrl+L selects the caret's line with its break, Ctrl+V replaces the
// selection with the clipboard's text. The test builds it under the executable name "code".
//
//   code STATE_FILE LINE...
//
// Starts with the given lines, the caret at the end of the last one, and writes the whole text to
// STATE_FILE after every change, so that the test can see what the editor holds.

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QPainter>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <algorithm>
#include <utility>

namespace {

class HiddenTextView final : public QWidget {
 public:
  HiddenTextView(QString stateFile, const QStringList& lines)
      : stateFile_(std::move(stateFile)), text_(lines.join('\n')) {
    caret_ = anchor_ = static_cast<int>(text_.size());
    setFocusPolicy(Qt::StrongFocus);
    setWindowTitle("hidden text editor");
    resize(640, 320);
    save();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    const QFontMetrics m(font());
    const QStringList lines = text_.split('\n');
    for (int i = 0; i < lines.size(); ++i) p.drawText(8, 8 + (i + 1) * m.height(), lines[i]);
  }

  void keyPressEvent(QKeyEvent* event) override {
    const bool control = event->modifiers() & Qt::ControlModifier;
    if (control && event->key() == Qt::Key_C) return copy();
    if (control && event->key() == Qt::Key_L) return selectLine();
    if (control && event->key() == Qt::Key_V) return insert(QApplication::clipboard()->text());
    switch (event->key()) {
      case Qt::Key_Backspace:
        if (caret_ == anchor_ && caret_ > 0) --anchor_;
        return insert(QString());
      case Qt::Key_Return:
      case Qt::Key_Enter:
        return insert("\n");
      case Qt::Key_Home:
        caret_ = anchor_ = lineStart();
        return;
      case Qt::Key_End:
        caret_ = anchor_ = lineEnd();
        return;
      default:
        break;
    }
    if (!control && !event->text().isEmpty() && event->text().at(0).isPrint()) return insert(event->text());
    QWidget::keyPressEvent(event);
  }

 private:
  int lineStart() const { return static_cast<int>(text_.lastIndexOf('\n', caret_ - 1)) + 1; }
  int lineEnd() const {
    const auto at = text_.indexOf('\n', caret_);
    return at < 0 ? static_cast<int>(text_.size()) : static_cast<int>(at);
  }

  // With nothing selected, the whole line and a line break, as those editors copy.
  void copy() {
    const int lo = std::min(caret_, anchor_);
    const int hi = std::max(caret_, anchor_);
    QApplication::clipboard()->setText(lo < hi ? text_.mid(lo, hi - lo) : text_.mid(lineStart(), lineEnd() - lineStart()) + "\n");
  }

  // The caret's line with its line break, when it has one.
  void selectLine() {
    const int start = lineStart();
    const int end = lineEnd();
    anchor_ = start;
    caret_ = end < text_.size() ? end + 1 : end;
  }

  // Replaces the selection, or inserts at the caret.
  void insert(const QString& text) {
    const int lo = std::min(caret_, anchor_);
    const int hi = std::max(caret_, anchor_);
    text_.replace(lo, hi - lo, text);
    caret_ = anchor_ = lo + static_cast<int>(text.size());
    save();
    update();
  }

  void save() const {
    QFile file(stateFile_);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(text_.toUtf8());
  }

  QString stateFile_;
  QString text_;
  int caret_ = 0;
  int anchor_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QStringList args = QApplication::arguments();
  if (args.size() < 2) return 2;
  HiddenTextView view(args.at(1), args.mid(2));
  view.show();
  view.activateWindow();
  view.setFocus();
  return QApplication::exec();
}
