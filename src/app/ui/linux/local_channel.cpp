// The local channel as a Unix domain stream socket. The listener accepts and reads on the UI
// thread through QtCore's socket notifiers, never waiting on a client; the sending side blocks
// within its time limits.

#include "app/ui/local_channel.hpp"
#include "base/linux/fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QFile>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>

namespace quillmere::app::ui {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kBacklog = 8;
constexpr auto kConnectLimit = 500ms;
constexpr auto kWriteLimit = 2s;
constexpr auto kAnswerLimit = 3s;

// The socket address for path, or nothing when the path does not fit in one.
std::optional<sockaddr_un> addressOf(const QByteArray& path) {
  sockaddr_un addr{};
  if (path.isEmpty() || static_cast<std::size_t>(path.size()) + 1 > sizeof addr.sun_path) {
    return std::nullopt;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
  return addr;
}

int millisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits until fd is ready for events or the deadline passes; whether it became ready.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, millisecondsLeft(deadline));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

}  // namespace

struct LocalListener::Impl {
  explicit Impl(LineHandler handler) : onLine(std::move(handler)) {}

  ~Impl() {
    notifiers.reset();  // before their descriptors close
    for (const auto& entry : clients) ::close(entry.first);
    if (listening >= 0) {
      ::close(listening);
      ::unlink(path.constData());
    }
  }

  void acceptAll() {
    for (;;) {
      const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // The connection stays queued; try again in a while instead of spinning on it.
          server->setEnabled(false);
          QTimer::singleShot(100ms, server, [n = server] { n->setEnabled(true); });
        }
        return;
      }
      auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, notifiers.get());
      clients.emplace(fd, Client{{}, notifier});
      QObject::connect(notifier, &QSocketNotifier::activated, notifier, [this, fd] { readFrom(fd); });
    }
  }

  void readFrom(int fd) {
    const auto it = clients.find(fd);
    if (it == clients.end()) return;
    QByteArray& received = it->second.received;
    char chunk[16 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // the rest comes later
      if (n <= 0) return drop(fd);  // gone, or failed, before a whole line
      received.append(chunk, n);
      const qsizetype end = received.indexOf('\n');
      if (end >= 0 && end < kMaxLocalLine) {
        const QByteArray line = received.left(end);
        // The client only waits for this answer; one that has gone does not end the program.
        (void)::send(fd, "ok\n", 3, MSG_NOSIGNAL);
        drop(fd);
        if (onLine) onLine(line);
        return;
      }
      if (received.size() >= kMaxLocalLine) return drop(fd);  // no line break within the limit
    }
  }

  void drop(int fd) {
    const auto it = clients.find(fd);
    QSocketNotifier* notifier = it->second.notifier;
    // Called from the notifier's own signal: it goes once control is back in the event loop.
    notifier->setEnabled(false);
    notifier->deleteLater();
    ::close(fd);
    clients.erase(it);
  }

  struct Client {
    QByteArray received;
    QSocketNotifier* notifier;
  };

  LineHandler onLine;
  QByteArray path;
  int listening = -1;
  std::unique_ptr<QObject> notifiers = std::make_unique<QObject>();  // owns every notifier
  QSocketNotifier* server = nullptr;
  std::unordered_map<int, Client> clients;
};

LocalListener::LocalListener(LineHandler onLine) : impl_(std::make_unique<Impl>(std::move(onLine))) {}

LocalListener::~LocalListener() = default;

QString LocalListener::Listen(const QString& path) {
  const QByteArray name = QFile::encodeName(path);
  const auto addr = addressOf(name);
  if (!addr) return QString::fromLocal8Bit(std::strerror(ENAMETOOLONG));
  const auto failed = [](int err) { return QString::fromLocal8Bit(std::strerror(err)); };

  // The lock says no other instance listens: a socket file here was left by one that ended.
  ::unlink(name.constData());
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return failed(errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return failed(errno);
  }
  // Only this user may connect; nobody can before listen().
  if (::chmod(name.constData(), S_IRUSR | S_IWUSR) != 0 || ::listen(fd.get(), kBacklog) != 0) {
    const int err = errno;
    ::unlink(name.constData());
    return failed(err);
  }

  impl_->path = name;
  impl_->listening = fd.release();
  impl_->server = new QSocketNotifier(impl_->listening, QSocketNotifier::Read, impl_->notifiers.get());
  QObject::connect(impl_->server, &QSocketNotifier::activated, impl_->server,
                   [impl = impl_.get()] { impl->acceptAll(); });
  return {};
}

QString LocalChannelPathProblem(const QString& path) {
  if (!addressOf(QFile::encodeName(path))) {
    return QStringLiteral("the path %1 is too long for a local socket").arg(path);
  }
  return {};
}

bool SendLocalLine(const QString& path, const QByteArray& line) {
  const auto addr = addressOf(QFile::encodeName(path));
  if (!addr) return false;
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;

  // A listener whose queue is full keeps a blocking connect waiting: for the connect limit at
  // most, after which it fails with EAGAIN.
  const timeval connectLimit{0, static_cast<suseconds_t>(std::chrono::microseconds(kConnectLimit).count())};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &connectLimit, sizeof connectLimit) != 0 ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return false;
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return false;

  const QByteArray out = line + '\n';
  const auto writeDeadline = Clock::now() + kWriteLimit;
  for (qsizetype sent = 0; sent < out.size();) {
    const ssize_t n = ::send(fd.get(), out.constData() + sent,
                             static_cast<std::size_t>(out.size() - sent), MSG_NOSIGNAL);
    if (n > 0) {
      sent += n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(fd.get(), POLLOUT, writeDeadline)) return false;
    } else {
      return false;
    }
  }

  QByteArray answer;
  const auto answerDeadline = Clock::now() + kAnswerLimit;
  while (!answer.contains('\n')) {
    char chunk[64];
    const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
    if (n > 0) {
      answer.append(chunk, n);
      if (answer.size() > 64 && !answer.contains('\n')) return false;  // not an answer
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(fd.get(), POLLIN, answerDeadline)) return false;
    } else {
      return false;  // closed, or failed, without an answer
    }
  }
  return answer.left(answer.indexOf('\n')).trimmed() == "ok";
}

}  // namespace quillmere::app::ui
