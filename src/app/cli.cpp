#include "app/cli.hpp"

#include <algorithm>
#include <utility>

namespace quillmere::app {

namespace {

// "--install-browser-host" / "--remove-browser-host", alone or with a browser family and a folder.
BrowserHostSetup browserHostSetup(const std::vector<std::string>& args) {
  BrowserHostSetup setup{.install = args[0] == "--install-browser-host", .folder = {}, .error = {}};
  if (args.size() == 1) return setup;
  if (args.size() == 3 && (args[1] == "chromium" || args[1] == "firefox") && !args[2].empty()) {
    setup.folder = HostFolder{args[1] == "chromium" ? BrowserFamily::Chromium : BrowserFamily::Firefox,
                              args[2]};
    return setup;
  }
  setup.error = "usage: " + args[0] + " [chromium|firefox FOLDER]";
  return setup;
}

}  // namespace

Command ParseCommandLine(const std::vector<std::string>& args) {
  // A browser starting the pairing host passes arguments of its own choosing: they come first.
  if (auto caller = RecognizeBrowserCaller(args)) return BrowserHostCall{std::move(*caller)};
  // The version forms come before "--background" is removed: "--version" must be first.
  if (!args.empty() && args[0] == "--version") {
    if (args.size() == 2) return WriteVersion{args[1]};
    return PrintVersion{};
  }
  if (!args.empty() && (args[0] == "--install-browser-host" || args[0] == "--remove-browser-host")) {
    return browserHostSetup(args);
  }
  Start start;
  for (const auto& arg : args) {
    if (arg == "--background") {
      start.background = true;
    } else {
      start.args.push_back(arg);
    }
  }
  if (start.args.size() == 2 && start.args[0] == "--probe-pid") return ProbePidForm{start.args[1]};
  if (start.args.size() == 1 && start.args[0] == "--diagnose-focus") return DiagnoseFocusForm{};
  start.diagnose = start.args.size() == 1 && start.args[0] == "--diagnose";
  return start;
}

}  // namespace quillmere::app
