#include "app/diagnose.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>

#include "app/diagnostics.hpp"
#include "app/identity.hpp"
#include "base/cancel.hpp"
#include "base/file.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "browserbridge/proof.hpp"
#include "capture/snapshot.hpp"

namespace quillmere::app {

namespace {

constexpr std::size_t kMaxAnswer = 16384;
constexpr auto kAnswerTime = std::chrono::seconds(1);

// A PID as "--probe-pid" takes it: a base-10 signed 32-bit number, nothing around it.
std::optional<std::int32_t> parsePid(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int32_t value = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, value, 10);
  if (text.empty() || ec != std::errc() || at != end) return std::nullopt;
  return value;
}

// The last element of a path, by either kind of separator.
std::string_view lastElement(std::string_view path) {
  auto slash = path.find_last_of("\\/");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

Printed ProbePid(std::string_view pid, const std::function<capture::Reading(std::int32_t pid)>& readTarget) {
  auto number = parsePid(pid);
  if (!number || *number < 1) return {{}, localize::T("error.invalidPID") + "\n", 2};
  capture::Reading reading = readTarget(*number);
  if (reading.error) return {{}, reading.error->Text() + "\n", 1};
  return {capture::EncodeSnapshot(reading.snapshot) + "\n", {}, 0};
}

std::string FocusSummary(const capture::Reading& reading) {
  const capture::Snapshot& s = reading.snapshot;
  nlohmann::json line = nlohmann::json::object();  // members in sorted order
  line["app"] = std::string(lastElement(s.App));
  line["role"] = s.Role;
  line["has_text"] = !base::TrimSpace(s.Text).empty();
  line["has_segment"] = s.HasSegment;
  line["composition_known"] = s.CompositionKnown;
  line["replace_supported"] = s.ReplaceSupported;
  line["anchor"] = s.BoundsKind;
  if (reading.error) line["error"] = reading.error->Text();
  // Everything above U+007F as \u escapes of UTF-16 units, so the line is pure ASCII.
  return line.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + "\n";
}

Printed DiagnoseFocus(const std::function<capture::Reading()>& readAllowed,
                      const std::function<void(std::string_view)>& prompt, const std::function<void()>& wait) {
  Printed printed;
  if (prompt) prompt("Switch to the field within 10 seconds and type a few characters...\n");
  if (wait) wait();
  printed.out = FocusSummary(readAllowed());
  return printed;
}

bool TranslationConfigured(const config::Config& cfg) {
  if (cfg.Provider == "mymemory" || cfg.Provider == "official") return true;
  if (cfg.Provider.empty() || cfg.Provider == "openai") {
    return !cfg.Endpoint.empty() && !cfg.Model.empty();
  }
  return false;
}

nlohmann::json RunningApp(const std::filesystem::path& settingsFolder, std::uint16_t port) {
  auto keyText = base::ReadFile(settingsFolder / browserbridge::kTokenFileName);
  if (!keyText) return nullptr;
  const auto key = browserbridge::proof::KeyFromHex(base::TrimSpace(*keyText));
  if (!key) return nullptr;
  // The bridge answers only a session that proved the pairing key, and proves itself first:
  // whatever else holds the port gets nothing and is not believed.
  const base::HttpClient http({.timeout = kAnswerTime});
  const std::string base = fmt::format("http://{}:{}", browserbridge::kHost, port);
  browserbridge::proof::ClientSession session(*key);
  base::HttpRequest hello;
  hello.method = "POST";
  hello.url = base + "/hello";
  hello.headers.emplace_back("Content-Type", "application/json");
  hello.body = session.HelloBody();
  auto opened = http.Do(base::CancelToken(), hello, base::BodyOf200(kMaxAnswer));
  if (!opened || opened->status != 200 || !session.Accept(opened->body)) return nullptr;

  base::HttpRequest request;
  request.url = base + "/diagnostics";
  std::uint64_t counter = 0;
  for (auto& field : session.Sign("GET", "/diagnostics", "", &counter)) request.headers.push_back(std::move(field));
  auto reply = http.Do(base::CancelToken(), request, base::BodyOf200(kMaxAnswer));
  if (!reply || reply->status != 200 || reply->cut) return nullptr;
  const auto mac = reply->Header(browserbridge::proof::kMacHeader);
  if (!mac || !session.Verify(counter, 200, reply->body, *mac)) return nullptr;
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
