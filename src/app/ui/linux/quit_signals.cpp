#include <fcntl.h>
#include <cerrno>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>

#include "app/ui/quit_signals.hpp"

namespace quillmere::app::ui {
namespace {

int pipeFds[2] = {-1, -1};

void onSignal(int) {
  const char byte = 1;
  const int saved = errno;
  (void)!::write(pipeFds[1], &byte, 1);
  errno = saved;
}

}  // namespace

void WatchQuitSignals(QObject* context, std::function<void()> onQuit) {
  if (pipeFds[0] < 0) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pipeFds) != 0) return;
  }
  auto* notifier = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, context);
  QObject::connect(notifier, &QSocketNotifier::activated, context, [onQuit = std::move(onQuit)] {
    char buf[16];
    while (::read(pipeFds[0], buf, sizeof buf) > 0) {
    }
    onQuit();
  });
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

}  // namespace quillmere::app::ui
