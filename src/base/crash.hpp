#pragma once

namespace quillmere::base {

// Sends the report of a fatal error (a crash signal or an uncaught exception) to the end of an
// open file: fd, or nowhere with -1. The first call installs the handlers.
void SetCrashOutput(int fd);

}  // namespace quillmere::base
