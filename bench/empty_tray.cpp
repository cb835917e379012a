// The reference for the program's whole-program figures: the smallest Qt Widgets program that
// shows a tray icon, and nothing else.

#include <QApplication>
#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QSystemTrayIcon>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  QPixmap pixmap(22, 22);
  pixmap.fill(QColor(0x3d, 0x7e, 0xc9));
  QSystemTrayIcon tray{QIcon(pixmap)};
  tray.show();
  return QApplication::exec();
}
