#include "app/diagnostics.hpp"

namespace quillmere::app {

nlohmann::ordered_json PermissionJSON(const capture::Permission& permission) {
  nlohmann::ordered_json p;
  p["required"] = permission.Required;
  p["granted"] = permission.Granted;
  p["detail"] = permission.Detail;
  return p;
}

Diagnostics DiagnosticsParts(const activity::State& state, const capture::Permission& permission) {
  // The frontmost application is not tracked: a fixed empty record.
  nlohmann::ordered_json frontmost;
  frontmost["pid"] = 0;
  frontmost["app"] = "";
  return {{"activity", activity::ToJSON(state)},
          {"frontmost", std::move(frontmost)},
          {"permissions", PermissionJSON(permission)}};
}

void AddLoopDiagnostics(Diagnostics& diagnostics, const nlohmann::ordered_json& capture) {
  diagnostics["capture"] = capture;
  nlohmann::ordered_json observer;
  observer["pid"] = 0;
  observer["events"] = 0;
  observer["error"] = "";
  observer["detail"] = "";
  diagnostics["observer"] = std::move(observer);
}

std::string EncodeDiagnostics(const Diagnostics& diagnostics) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& [name, value] : diagnostics) object[name] = value;  // the map is sorted by name
  return object.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace quillmere::app
