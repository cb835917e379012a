#include "app/ui/single_instance.hpp"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#if !defined(_WIN32)
#include <sys/un.h>
#endif

namespace quillmere::app::ui {
namespace {

constexpr int kMaxMessage = 64 * 1024;

// Why no local socket can live at path, or empty when one can. A socket's address holds at
// most sizeof(sun_path) bytes with the terminating zero; a longer path is refused on both ends.
QString socketPathProblem(const QString& path) {
#if defined(_WIN32)
  (void)path;
  return {};
#else
  if (static_cast<std::size_t>(QFile::encodeName(path).size()) + 1 >
      sizeof(sockaddr_un::sun_path)) {
    return QStringLiteral("the path %1 is too long for a local socket").arg(path);
  }
  return {};
#endif
}

bool handOver(const QString& socketPath, const QStringList& args, const QString& cwd) {
  QLocalSocket socket;
  socket.connectToServer(socketPath);
  if (!socket.waitForConnected(500)) return false;
  QJsonObject message{{"args", QJsonArray::fromStringList(args)}, {"cwd", cwd}};
  QByteArray line = QJsonDocument(message).toJson(QJsonDocument::Compact);
  if (line.size() >= kMaxMessage) {
    // The running instance only needs to know that another start happened.
    message["args"] = QJsonArray();
    line = QJsonDocument(message).toJson(QJsonDocument::Compact).left(kMaxMessage - 1);
  }
  socket.write(line + "\n");
  if (!socket.waitForBytesWritten(2000)) return false;
  QDeadlineTimer deadline(3000);
  while (!socket.canReadLine()) {
    if (deadline.hasExpired() || !socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
      return false;
    }
  }
  return socket.readLine().trimmed() == "ok";
}

}  // namespace

SingleInstance::SingleInstance(QString folder, QString name)
    : lockPath_(folder + "/" + name + ".lock"), socketPath_(folder + "/" + name + ".socket") {}

SingleInstance::~SingleInstance() {
  server_.close();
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
      QLocalServer::removeServer(socketPath_);
      server_.setSocketOptions(QLocalServer::UserAccessOption);
      server_.setMaxPendingConnections(8);
      QObject::connect(&server_, &QLocalServer::newConnection, [this] { Accept(); });
      if (!server_.listen(socketPath_)) {
        listenError_ = socketPathProblem(socketPath_);
        if (listenError_.isEmpty()) {
          listenError_ = QStringLiteral("cannot listen on %1: %2").arg(socketPath_,
                                                                     server_.errorString());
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
    if (auto problem = socketPathProblem(socketPath_); !problem.isEmpty()) {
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

void SingleInstance::Accept() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
      if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > kMaxMessage) socket->abort();
        return;
      }
      const QByteArray line = socket->readLine(kMaxMessage);
      socket->write("ok\n");
      socket->flush();
      socket->disconnectFromServer();
      const QJsonObject message = QJsonDocument::fromJson(line).object();
      QStringList args;
      for (const auto& a : message.value("args").toArray()) args << a.toString();
      if (onSecondInstance) onSecondInstance(args, message.value("cwd").toString());
    });
  }
}

}  // namespace quillmere::app::ui
