// Quillmere's entry point: the one-shot command-line forms, then the settings, the
// application record and the GUI toolkit.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/capture_desktop.hpp"
#include "app/cli.hpp"
#include "app/diagnose.hpp"
#include "app/identity.hpp"
#include "app/input_port.hpp"
#include "app/shortcuts.hpp"
#include "app/ui/shell.hpp"
#include "app/updates.hpp"
#include "base/clock.hpp"
#include "base/file.hpp"
#include "config/credentials.hpp"
#include "indicator/indicator.hpp"
#include "localize/localize.hpp"

namespace {

using namespace quillmere;

void print(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

// "--probe-pid" and "--diagnose-focus": one reading of the focused field through the capture
// worker, printed; nothing is logged.
int readFocusForm(const app::Command& command) {
  std::unique_ptr<capture::Desktop> desktop;
  std::unique_ptr<capture::Worker> worker;
  std::optional<capture::Error> unusable;
  // The desktop is opened only when a reading is due, so a bad PID is refused without one.
  auto read = [&](const std::function<capture::Reading(capture::Worker&)>& reading) -> capture::Reading {
    if (!worker && !unusable) {
      auto opened = app::OpenCaptureDesktop();
      if (!opened) {
        unusable = opened.error();
      } else {
        desktop = std::move(*opened);
        worker = std::make_unique<capture::Worker>(*desktop);
      }
    }
    if (unusable) return {{}, unusable};
    return reading(*worker);
  };
  app::Printed printed;
  if (const auto* probe = std::get_if<app::ProbePidForm>(&command)) {
    printed = app::ProbePid(probe->pid, [&](std::int32_t pid) {
      return read([pid](capture::Worker& w) { return w.ReadTarget(pid); });
    });
  } else {
    printed = app::DiagnoseFocus([&] { return read([](capture::Worker& w) { return w.ReadAllowed(nullptr); }); },
                                 [](std::string_view prompt) { print(stderr, prompt); },
                                 [] { std::this_thread::sleep_for(std::chrono::seconds(10)); });
  }
  print(stderr, printed.err);
  print(stdout, printed.out);
  // The worker's thread ends before the desktop it uses.
  worker.reset();
  return printed.status;
}

// The program draws windows on an X11 desktop; without one it says so and how to get one.
bool hasDesktop() {
#if defined(_WIN32)
  return true;
#else
  const char* display = std::getenv("DISPLAY");
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  return (display && *display) || (platform && *platform);
#endif
}

// The desktop's parts of the running program: the focused field's reader and writer, the input
// system, the global shortcuts and the sparkle's window.
app::ui::PlatformParts platformParts() {
  app::ui::PlatformParts parts;
  parts.captureDesktop = app::OpenCaptureDesktop;
  parts.inputPort = app::OpenInputPort;
  parts.shortcuts = app::OpenGlobalShortcuts;
  parts.sparkleWindow = indicator::OpenWindow;
  return parts;
}

}  // namespace

int main(int argc, char** argv) {
  localize::Init();
  const std::vector<std::string> args(argv + 1, argv + argc);
  const app::Command command = app::ParseCommandLine(args);
  if (const auto* call = std::get_if<app::BrowserHostCall>(&command)) return app::BrowserHostMain(call->caller);
  if (const auto* setup = std::get_if<app::BrowserHostSetup>(&command)) return app::BrowserHostSetupMain(*setup);

  if (std::holds_alternative<app::PrintVersion>(command)) {
    std::printf("%.*s\n", static_cast<int>(app::kVersion.size()), app::kVersion.data());
    return 0;
  }
  if (const auto* write = std::get_if<app::WriteVersion>(&command)) {
    (void)base::WriteFile(write->file, app::kVersion);
    return 0;
  }
  if (std::holds_alternative<app::ProbePidForm>(command) || std::holds_alternative<app::DiagnoseFocusForm>(command)) {
    return readFocusForm(command);
  }
  const auto& start = std::get<app::Start>(command);

  auto settings = app::LoadStartSettings();
  if (!settings) {
    std::fprintf(stderr, "%s\n", settings.error().Text().c_str());
    return 1;
  }
  if (start.diagnose) {
    const std::string line = app::Diagnose(settings->cfg, settings->path);
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
  }

  if (!hasDesktop()) {
    std::fprintf(stderr,
                 "Quillmere needs an X11 desktop and none was found (DISPLAY is not set): start "
                 "it from a desktop session, or run scripts/desktop-session start for a headless "
                 "one.\n");
    return 1;
  }

  auto credentials = config::PlatformCredentialStore();
  auto application = app::StartApp(*settings, base::SystemClock(), *credentials);
  const int rc = app::ui::Run(argc, argv, *application, *settings, start, platformParts());
  // A restart to update starts the new version now that the single-instance lock is let go.
  (void)app::StartPendingRelaunch(*application);
  return rc;
}
