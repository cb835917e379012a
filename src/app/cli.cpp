#include "app/cli.hpp"

#include <algorithm>

namespace quillmere::app {

Command ParseCommandLine(const std::vector<std::string>& args) {
  // The version forms come before "--background" is removed: "--version" must be first.
  if (!args.empty() && args[0] == "--version") {
    if (args.size() == 2) return WriteVersion{args[1]};
    return PrintVersion{};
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
