#include "app/browser.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#if defined(__linux__)
#include <pthread.h>
#endif

#include "app/monitor.hpp"
#include "app/preview.hpp"

#include "app/translation.hpp"
#include "applog/applog.hpp"
#include "fmt/format.h"
#include "localize/localize.hpp"
#include "translate/client.hpp"

namespace quillmere::app {

using localize::T;

BridgeRunner::BridgeRunner(App& app, std::shared_ptr<browserbridge::Server> server,
                           std::unique_ptr<browserbridge::Listener> listener)
    : server_(std::move(server)), listener_(std::move(listener)) {
  // Once the program stops, the server closes (open connections are dropped) and the current
  // request is withdrawn.
  stopper_ = std::jthread([this, &app](std::stop_token stop) {
#if defined(__linux__)
    pthread_setname_np(pthread_self(), "bridge-stop");
#endif
    if (app.stop.Wait(stop)) close();
  });
}

BridgeRunner::~BridgeRunner() {
  stopper_.request_stop();
  if (stopper_.joinable()) stopper_.join();
  close();
}

void BridgeRunner::close() {
  listener_->Close();
  server_->Invalidate();
}

void startBrowserBridge(App& app, const BridgeOptions& options) {
  std::filesystem::path settingsFile;
  {
    std::lock_guard lock(app.mu);
    settingsFile = app.path;
  }
  const auto keyPath = settingsFile.parent_path() / browserbridge::kTokenFileName;
  auto key = browserbridge::TokenFile(keyPath);
  if (!key) {
    app.setStatus(T("status.browserPairing", key.error()));
    return;
  }

  auto server = std::make_shared<browserbridge::Server>(std::move(*key));
  server->Diagnostic = [&app] {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (auto& [name, value] : app.diagnostics()) object[name] = std::move(value);
    return object;
  };
  server->Settings = [&app](const std::string&) {
    std::lock_guard lock(app.mu);
    return browserbridge::Settings{.version = app.generation + app.workVersion,
                                   .enabled = app.cfg.Automatic,
                                   .delay_ms = app.cfg.DelayMS};
  };
  // A new browser request supersedes any restyle the card is running.
  server->Start = [&app] {
    std::lock_guard lock(app.mu);
    CancelPreviewRewrite(app);
    ++app.workVersion;
    app.workSource = "browser";
  };
  server->Translate = [&app](const base::CancelToken& cancel, const std::string& text) {
    translate::Client client;
    {
      std::lock_guard lock(app.mu);
      client = NewClient(app.cfg, ClientState{.apiKey = app.apiKey,
                                              .session = app.accountSession.token,
                                              .officialEndpoint = {}});
    }
    return translate::TranslateWith(cancel, text, "", client);
  };
  WindowSide* windows = options.windows;
  server->Clear = [&app, windows] {
    {
      std::lock_guard lock(app.mu);
      if (app.workSource != "browser") return;
      CancelPreviewRewrite(app);
      ++app.workVersion;
      app.workSource.clear();
    }
    if (windows) windows->hidePreview("browser");
  };
  // The results are shown by the UI thread, which drops them once the work version has moved
  // on. These run under the bridge's lock: they only post.
  if (windows) {
    server->Result = [windows](const browserbridge::Request& request, const std::string& translation) {
      const auto anchor = browserAnchor(request.anchor);
      windows->showPreview(PreviewShow{.workVersion = request.ConfigVersion,
                                       .source = "browser",
                                       .text = translation,
                                       .sourceText = request.text,
                                       .snapshot = std::nullopt,
                                       .anchor = anchor,
                                       .field = !request.anchor.caret,
                                       .error = false});
    };
    server->Failure = [&app, windows](const browserbridge::Request& request, const translate::Error& error) {
      // Limits checked before sending stay silent, as does a repeated set-up message of the
      // on-device engine.
      if (error.IsLimit() || quietLocalSetup(app, error, false)) return;
      windows->showPreview(PreviewShow{.workVersion = request.ConfigVersion,
                                       .source = "browser",
                                       .text = error.Text(),
                                       .sourceText = request.text,
                                       .snapshot = std::nullopt,
                                       .anchor = std::nullopt,
                                       .field = false,
                                       .error = true});
    };
  }

  auto listener = browserbridge::Listen(*server, browserbridge::kHost, options.port, options.limits);
  if (!listener) {
    app.setStatus(T("status.bridgePort", listener.error()));
    return;
  }
  applog::Log(fmt::format("bridge: listening on {}:{}", browserbridge::kHost, (*listener)->Port()));
  auto runner = std::make_unique<BridgeRunner>(app, server, std::move(*listener));
  std::lock_guard lock(app.mu);
  app.bridge = std::move(server);
  app.bridgeRunner = std::move(runner);
}

namespace {

// A browser's coordinate as a whole pixel, truncated toward zero and kept within range.
int wholePixels(double v) {
  if (!(v == v)) return 0;  // not a number
  constexpr double lo = std::numeric_limits<int>::min();
  constexpr double hi = std::numeric_limits<int>::max();
  return static_cast<int>(std::clamp(std::trunc(v), lo, hi));
}

}  // namespace

std::optional<placement::Rect> browserAnchor(const browserbridge::Anchor& anchor) {
  if (!(anchor.height > 0)) return std::nullopt;
  return placement::Rect{wholePixels(anchor.x), wholePixels(anchor.y), wholePixels(anchor.width),
                         wholePixels(anchor.height)};
}

void replaceBrowser(App& app, bool bilingual) {
  std::shared_ptr<browserbridge::Server> bridge;
  {
    std::lock_guard lock(app.mu);
    bridge = app.bridge;
  }
  if (!bridge) return;
  if (auto replaced = bridge->Replace(bilingual); !replaced) {
    app.setStatus(replaced.error().Text());
    return;
  }
  app.setStatus(T("status.browserWaiting"));
}

}  // namespace quillmere::app
