#include "app/ui/single_instance.hpp"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QThread>

namespace quillmere::app::ui {
namespace {

bool handOver(const QString& socketPath, const QStringList& args, const QString& cwd) {
  QJsonObject message{{"args", QJsonArray::fromStringList(args)}, {"cwd", cwd}};
  QByteArray line = QJsonDocument(message).toJson(QJsonDocument::Compact);
  if (line.size() >= kMaxLocalLine) {
    // The running instance only needs to know that another start happened.
    message["args"] = QJsonArray();
    line = QJsonDocument(message).toJson(QJsonDocument::Compact).left(kMaxLocalLine - 1);
  }
  return SendLocalLine(socketPath, line);
}

}  // namespace

SingleInstance::SingleInstance(QString folder, QString name)
    : lockPath_(folder + "/" + name + ".lock"), socketPath_(folder + "/" + name + ".socket") {}

SingleInstance::~SingleInstance() {
  listener_.reset();
  if (lock_ && lock_->isLocked()) lock_->unlock();
}

QString SingleInstance::DefaultFolder() {
  // The runtime folder is private to the user; without one, the user's cache folder is.
  QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (folder.isEmpty()) folder = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
  return folder;
}

SingleInstance::Outcome SingleInstance::Acquire(const QStringList& args, const QString& cwd) {
  QDir().mkpath(QFileInfo(lockPath_).absolutePath());
  lock_ = std::make_unique<QLockFile>(lockPath_);
  // A long-running instance keeps its lock: only a lock whose process has gone is stale.
  lock_->setStaleLockTime(0);
  // The first instance may hold the lock without listening yet: keep trying for a while.
  QDeadlineTimer deadline(5000);
  bool held = false;  // a running process was seen holding the lock
  do {
    if (lock_->tryLock(0)) {
      listener_ = std::make_unique<LocalListener>([this](const QByteArray& line) { Receive(line); });
      if (const QString failure = listener_->Listen(socketPath_); !failure.isEmpty()) {
        listener_.reset();
        listenError_ = LocalChannelPathProblem(socketPath_);
        if (listenError_.isEmpty()) {
          listenError_ = QStringLiteral("cannot listen on %1: %2").arg(socketPath_, failure);
        }
      }
      return Outcome::Primary;
    }
    if (lock_->error() != QLockFile::LockFailedError) {
      error_ = lock_->error() == QLockFile::PermissionError
                   ? QStringLiteral("cannot create %1").arg(lockPath_)
                   : QStringLiteral("cannot use %1").arg(lockPath_);
      return Outcome::Unavailable;
    }
    // A lock that names no process (being written, or not a lock at all) is held by nobody yet.
    qint64 pid = 0;
    QString host, app;
    if (!lock_->getLockInfo(&pid, &host, &app)) {
      QThread::msleep(100);
      continue;
    }
    held = true;
    // The instance holding the lock could not listen where no socket fits: nothing to wait for.
    if (auto problem = LocalChannelPathProblem(socketPath_); !problem.isEmpty()) {
      error_ = problem;
      return Outcome::Unanswered;
    }
    if (handOver(socketPath_, args, cwd)) return Outcome::HandedOver;
    QThread::msleep(100);
  } while (!deadline.hasExpired());
  if (!held) {
    error_ = QStringLiteral("cannot use %1").arg(lockPath_);
    return Outcome::Unavailable;
  }
  error_ = QStringLiteral("no answer on %1").arg(socketPath_);
  return Outcome::Unanswered;
}

void SingleInstance::Receive(const QByteArray& line) {
  const QJsonObject message = QJsonDocument::fromJson(line).object();
  QStringList args;
  for (const auto& a : message.value("args").toArray()) args << a.toString();
  if (onSecondInstance) onSecondInstance(args, message.value("cwd").toString());
}

}  // namespace quillmere::app::ui
