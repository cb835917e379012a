#pragma once

// The single-instance lock with hand-over: the first instance holds a lock file and listens on
// a local socket in the user's runtime folder; a later start hands its arguments and working
// directory to it and ends.

#include <QLockFile>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include "app/ui/local_channel.hpp"

namespace quillmere::app::ui {

class SingleInstance {
 public:
  enum class Outcome {
    Primary,     // this process holds the lock (listenError() says when it cannot be reached)
    HandedOver,  // another instance took our arguments; this process should end
    Unanswered,  // another instance holds the lock but cannot be reached (see error())
    Unavailable, // the lock cannot be used at all (see error())
  };

  // folder: where the lock and the socket live; name: the application name.
  SingleInstance(QString folder, QString name);
  ~SingleInstance();

  Outcome Acquire(const QStringList& args, const QString& workingDirectory);

  // Called on the UI thread when a later start hands over.
  std::function<void(const QStringList& args, const QString& workingDirectory)> onSecondInstance;

  // The folder the program uses: the runtime folder, or the user's cache folder.
  static QString DefaultFolder();

  // Why the lock is unavailable, or why the instance holding it cannot be reached.
  QString error() const { return error_; }

  // Why this instance, holding the lock, cannot hear later starts; empty when it can.
  QString listenError() const { return listenError_; }

 private:
  void Receive(const QByteArray& line);

  QString lockPath_;
  QString socketPath_;
  QString error_;
  QString listenError_;
  std::unique_ptr<QLockFile> lock_;
  std::unique_ptr<LocalListener> listener_;
};

}  // namespace quillmere::app::ui
