#pragma once

// The command-line forms, examined in order; the first that matches runs. A browser starting
// the pairing host comes first: its arguments are fixed by the browser.

#include <string>
#include <variant>
#include <vector>

#include "app/native_host.hpp"

namespace quillmere::app {

struct BrowserHostCall { BrowserCaller caller; };  // a browser starting the pairing host
struct PrintVersion {};                        // "--version" [anything but exactly one more]
struct WriteVersion { std::string file; };     // "--version" FILE
struct ProbePidForm { std::string pid; };      // "--probe-pid" PID, the only two arguments
struct DiagnoseFocusForm {};                   // "--diagnose-focus", the only argument
struct Start {                                 // a normal start
  bool background = false;                     // "--background" was given (and removed)
  bool diagnose = false;                       // "--diagnose" was the only other argument
  std::vector<std::string> args;               // the arguments left after the removal
};

using Command = std::variant<BrowserHostCall, PrintVersion, WriteVersion, BrowserHostSetup, ProbePidForm,
                             DiagnoseFocusForm, Start>;

// args excludes the program path.
Command ParseCommandLine(const std::vector<std::string>& args);

}  // namespace quillmere::app
