#pragma once

// The command-line forms, examined in order; the first that matches runs.

#include <string>
#include <variant>
#include <vector>

namespace quillmere::app {

struct PrintVersion {};                        // "--version" [anything but exactly one more]
struct WriteVersion { std::string file; };     // "--version" FILE
struct ProbePidForm { std::string pid; };      // "--probe-pid" PID, the only two arguments
struct DiagnoseFocusForm {};                   // "--diagnose-focus", the only argument
struct Start {                                 // a normal start
  bool background = false;                     // "--background" was given (and removed)
  bool diagnose = false;                       // "--diagnose" was the only other argument
  std::vector<std::string> args;               // the arguments left after the removal
};

using Command = std::variant<PrintVersion, WriteVersion, ProbePidForm, DiagnoseFocusForm, Start>;

// args excludes the program path.
Command ParseCommandLine(const std::vector<std::string>& args);

}  // namespace quillmere::app
