#pragma once

// The application's side of the browser bridge: the server bound to the application record
// through its callbacks, listening on the loopback port until the program stops.

#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "app/app.hpp"
#include "app/window_side.hpp"
#include "browserbridge/server.hpp"

namespace quillmere::app {

// Where the bridge listens; tests choose a free port.
struct BridgeOptions {
  std::uint16_t port = browserbridge::kPort;
  browserbridge::Limits limits;
  // Where the browser's translations and errors are shown; none: the bridge serves the
  // extension without showing anything. It must outlive the bridge (the record's runner).
  WindowSide* windows = nullptr;
};

// The preview's anchor for a browser request: the rectangle truncated to whole pixels, or none
// when it has no height.
std::optional<placement::Rect> browserAnchor(const browserbridge::Anchor& anchor);

// Keeps the listener and the worker that closes it once the program's stop signal is raised.
class BridgeRunner {
 public:
  BridgeRunner(App& app, std::shared_ptr<browserbridge::Server> server,
               std::unique_ptr<browserbridge::Listener> listener);
  ~BridgeRunner();  // closes the listener and withdraws the current request
  BridgeRunner(const BridgeRunner&) = delete;
  BridgeRunner& operator=(const BridgeRunner&) = delete;

  std::uint16_t Port() const { return listener_->Port(); }

 private:
  void close();

  std::shared_ptr<browserbridge::Server> server_;
  std::unique_ptr<browserbridge::Listener> listener_;
  std::jthread stopper_;
};

// Creates the pairing key next to the settings file, the server with the application's
// callbacks, and listens. A failure sets the status line ("status.browserPairing" or
// "status.bridgePort") and leaves the application without a bridge. Run once, at start-up.
void startBrowserBridge(App& app, const BridgeOptions& options = {});

// Asks the browser to replace its field's text with the delivered translation (with the source
// first when bilingual); the status line says what happened. Without a bridge it does nothing.
void replaceBrowser(App& app, bool bilingual);

}  // namespace quillmere::app
