#include "app/browser.hpp"

#include <utility>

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
  server->Start = [&app] {
    std::lock_guard lock(app.mu);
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
  server->Clear = [&app] {
    std::lock_guard lock(app.mu);
    if (app.workSource != "browser") return;
    ++app.workVersion;
    app.workSource.clear();
  };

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
