#pragma once

// The local channel between starts of the program for one user: the running instance listens,
// a later start connects, writes one line and waits for the answer "ok\n".
//
// On Linux it is a Unix domain stream socket served through QtCore's socket notifiers
// (linux/local_channel.cpp); Windows will use QLocalServer and QLocalSocket over a named pipe.

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>

namespace quillmere::app::ui {

// The longest line, with its line break, that the listener takes; a client that sends more
// without a line break is dropped.
inline constexpr int kMaxLocalLine = 64 * 1024;

class LocalListener {
 public:
  // Called on the UI thread with each line a client sends (without its line break), after the
  // client has been answered and let go.
  using LineHandler = std::function<void(const QByteArray& line)>;

  explicit LocalListener(LineHandler onLine);
  ~LocalListener();
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;

  // Replaces whatever was left at path by an earlier listener and listens there, reachable by
  // this user only. Returns why it cannot, or an empty string once it listens.
  QString Listen(const QString& path);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Why no channel can live at path, or an empty string when one can.
QString LocalChannelPathProblem(const QString& path);

// Connects to the listener at path, sends line (which holds no line break) and waits for the
// answer: whether it answered "ok". Blocks for at most the connect, write and answer limits.
bool SendLocalLine(const QString& path, const QByteArray& line);

}  // namespace quillmere::app::ui
