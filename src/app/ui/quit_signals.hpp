#pragma once

#include <QObject>
#include <functional>

namespace quillmere::app::ui {

// Runs onQuit on the UI thread when the system asks the program to end (on Linux SIGTERM,
// SIGINT and SIGHUP; on Windows Ctrl+C, Ctrl+Break, the console closing, and the end of the
// session), so that it quits the same way as from the tray.
void WatchQuitSignals(QObject* context, std::function<void()> onQuit);

}  // namespace quillmere::app::ui
