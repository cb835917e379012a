// A small Qt editor for the desktop tests: a multi-line text, a line edit and a password field,
// each with an accessible name.
//
//   quillmere_test_editor [--text TEXT] [--line TEXT] [--password TEXT]
//                         [--focus text|line|password] [--title TITLE]
//
// The caret stands at the end of the focused widget's text. The editor prints "ready" on
// standard error once its window is shown.
#include <QApplication>
#include <QCommandLineParser>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QCommandLineParser parser;
  QCommandLineOption text("text", "multi-line text", "text");
  QCommandLineOption line("line", "line edit text", "text");
  QCommandLineOption password("password", "password text", "text");
  QCommandLineOption focus("focus", "widget with the focus", "widget", "text");
  QCommandLineOption title("title", "window title", "title", "Quillmere test editor");
  parser.addOptions({text, line, password, focus, title});
  parser.process(app);

  QWidget window;
  window.setWindowTitle(parser.value(title));
  auto* layout = new QVBoxLayout(&window);
  auto* plain = new QPlainTextEdit(parser.value(text));
  plain->setAccessibleName("Notes");
  auto* single = new QLineEdit(parser.value(line));
  single->setAccessibleName("Subject");
  auto* secret = new QLineEdit(parser.value(password));
  secret->setEchoMode(QLineEdit::Password);
  secret->setAccessibleName("Password");
  layout->addWidget(new QLabel("Notes"));
  layout->addWidget(plain);
  layout->addWidget(single);
  layout->addWidget(secret);
  window.resize(640, 420);
  window.move(80, 60);
  window.show();
  window.activateWindow();

  const QString which = parser.value(focus);
  QWidget* target = which == "line" ? static_cast<QWidget*>(single)
                    : which == "password" ? static_cast<QWidget*>(secret)
                                          : static_cast<QWidget*>(plain);
  QTimer::singleShot(0, [&] {
    target->setFocus(Qt::OtherFocusReason);
    plain->moveCursor(QTextCursor::End);
    single->end(false);
    std::fputs("ready\n", stderr);
    std::fflush(stderr);
  });
  return app.exec();
}
