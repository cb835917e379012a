// The local channel as a named pipe through QtNetwork's QLocalServer and QLocalSocket. The pipe is
// named after the channel's path, so that each user's folder gives a pipe of its own, and only the
// user who listens may connect to it. The listener reads on the UI thread through the sockets'
// signals, never waiting on a client; the sending side blocks within its time limits.

#include "app/ui/local_channel.hpp"

#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QTimer>

#include <utility>

namespace quillmere::app::ui {
namespace {

constexpr int kBacklog = 8;
constexpr int kConnectLimitMs = 500;
constexpr int kWriteLimitMs = 2000;
constexpr int kAnswerLimitMs = 3000;

// A pipe's full name, "\\.\pipe\" included, holds at most 256 characters and no backslash after
// the prefix.
constexpr qsizetype kMaxPipeName = 256;

QString pipeNameOf(const QString& path) {
  QString name = path;
  name.replace(QLatin1Char('\\'), QLatin1Char('/'));
  return QStringLiteral("\\\\.\\pipe\\") + name;
}

int millisecondsLeft(const QDeadlineTimer& deadline) {
  const qint64 left = deadline.remainingTime();
  return left <= 0 ? 0 : static_cast<int>(left);
}

}  // namespace

struct LocalListener::Impl {
  explicit Impl(LineHandler handler) : onLine(std::move(handler)) {}

  void acceptAll() {
    while (QLocalSocket* client = server->nextPendingConnection()) {
      // A client that sends more than a line without a line break is dropped before it fills
      // more than that.
      client->setReadBufferSize(kMaxLocalLine);
      QObject::connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
      QObject::connect(client, &QLocalSocket::readyRead, client, [this, client] { readFrom(client); });
      readFrom(client);  // what came before the connection was taken
    }
  }

  void readFrom(QLocalSocket* client) {
    const QByteArray received = client->peek(kMaxLocalLine);
    const qsizetype end = received.indexOf('\n');
    if (end < 0) {
      // No line break within the limit; below it the rest comes later, or the client goes.
      if (received.size() >= kMaxLocalLine) drop(client);
      return;
    }
    const QByteArray line = received.left(end);
    QObject::disconnect(client, &QLocalSocket::readyRead, nullptr, nullptr);
    // The client only waits for this answer and closes its end once it has read it, which
    // deletes the socket here. Closing this end first could take the answer away before the
    // client has read it (a named pipe drops what its server end leaves unread); a client that
    // does not close within its own answer limit is let go. One that has gone already does not
    // end the program.
    client->write("ok\n", 3);
    QTimer::singleShot(kAnswerLimitMs, client, [client] { drop(client); });
    if (onLine) onLine(line);
  }

  static void drop(QLocalSocket* client) {
    QObject::disconnect(client, &QLocalSocket::readyRead, nullptr, nullptr);
    client->abort();
    client->deleteLater();
  }

  LineHandler onLine;
  // Owns every client socket that has been taken from it.
  std::unique_ptr<QLocalServer> server;
};

LocalListener::LocalListener(LineHandler onLine) : impl_(std::make_unique<Impl>(std::move(onLine))) {}

LocalListener::~LocalListener() = default;

QString LocalListener::Listen(const QString& path) {
  if (QString problem = LocalChannelPathProblem(path); !problem.isEmpty()) return problem;
  const QString name = pipeNameOf(path);
  // A pipe ends with the process that made it: an earlier listener has left nothing to replace.
  auto server = std::make_unique<QLocalServer>();
  server->setSocketOptions(QLocalServer::UserAccessOption);
  server->setMaxPendingConnections(kBacklog);
  if (!server->listen(name)) return server->errorString();
  QObject::connect(server.get(), &QLocalServer::newConnection, server.get(),
                   [impl = impl_.get()] { impl->acceptAll(); });
  impl_->server = std::move(server);
  return {};
}

QString LocalChannelPathProblem(const QString& path) {
  if (path.isEmpty() || pipeNameOf(path).size() > kMaxPipeName) {
    return QStringLiteral("the path %1 is too long for a local socket").arg(path);
  }
  return {};
}

bool SendLocalLine(const QString& path, const QByteArray& line) {
  if (!LocalChannelPathProblem(path).isEmpty()) return false;
  QLocalSocket socket;
  socket.connectToServer(pipeNameOf(path));
  if (!socket.waitForConnected(kConnectLimitMs)) return false;

  const QByteArray out = line + '\n';
  if (socket.write(out) != out.size()) return false;
  const QDeadlineTimer writeDeadline(kWriteLimitMs);
  while (socket.bytesToWrite() > 0) {
    if (!socket.waitForBytesWritten(millisecondsLeft(writeDeadline))) return false;
  }

  QByteArray answer;
  const QDeadlineTimer answerDeadline(kAnswerLimitMs);
  while (!answer.contains('\n')) {
    // A listener that answers and closes at once leaves its answer to be read after the close.
    const bool more = socket.bytesAvailable() > 0 || socket.waitForReadyRead(millisecondsLeft(answerDeadline));
    answer.append(socket.readAll());
    if (answer.contains('\n')) break;
    if (!more || answer.size() > 64) return false;  // gone, too late, or not an answer
  }
  return answer.left(answer.indexOf('\n')).trimmed() == "ok";
}

}  // namespace quillmere::app::ui
