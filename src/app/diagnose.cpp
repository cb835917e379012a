#include "app/diagnose.hpp"

#include <fmt/format.h>

#include <chrono>

#include "app/diagnostics.hpp"
#include "app/identity.hpp"
#include "base/cancel.hpp"
#include "base/file.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "capture/snapshot.hpp"

namespace quillmere::app {

namespace {

constexpr std::size_t kMaxAnswer = 16384;
constexpr auto kAnswerTime = std::chrono::seconds(1);

}  // namespace

bool TranslationConfigured(const config::Config& cfg) {
  if (cfg.Provider == "mymemory" || cfg.Provider == "official") return true;
  if (cfg.Provider.empty() || cfg.Provider == "openai") {
    return !cfg.Endpoint.empty() && !cfg.Model.empty();
  }
  return false;
}

nlohmann::json RunningApp(const std::filesystem::path& settingsFolder, std::uint16_t port) {
  auto key = base::ReadFile(settingsFolder / browserbridge::kTokenFileName);
  if (!key) return nullptr;
  const base::HttpClient http({.timeout = kAnswerTime});
  base::HttpRequest request;
  request.url = fmt::format("http://{}:{}/diagnostics", browserbridge::kHost, port);
  request.headers.emplace_back("Authorization",
                               std::string("Bearer ").append(base::TrimSpace(*key)));
  auto reply = http.Do(base::CancelToken(), request, base::BodyOf200(kMaxAnswer));
  if (!reply || reply->status != 200) return nullptr;
  auto value = base::FirstJSONValue(reply->body);
  if (!value || !value->is_object()) return nullptr;
  return *value;
}

std::string Diagnose(const config::Config& cfg, const std::filesystem::path& settingsPath,
                     std::uint16_t port) {
  // Members are written in sorted order; the permission record keeps its own.
  nlohmann::ordered_json out;
  out["permission_scope"] = "command_process";
  out["permissions"] = PermissionJSON(capture::CapturePermission());
  out["platform"] = kOS;
  out["race_enabled"] = false;
  out["running_app"] = RunningApp(settingsPath.parent_path(), port);
  out["translation_configured"] = TranslationConfigured(cfg);
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace quillmere::app
