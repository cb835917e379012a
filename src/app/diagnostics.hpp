#pragma once

// The diagnostics object: the application's state for support, in the export's
// "diagnostics.json" and on the browser bridge. Nothing secret goes into it.

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "activity/activity.hpp"
#include "capture/snapshot.hpp"

namespace quillmere::app {

// The object's members by name; each value keeps its own member order.
using Diagnostics = std::map<std::string, nlohmann::ordered_json>;

// {"required", "granted", "detail"} of the capture permission.
nlohmann::ordered_json PermissionJSON(const capture::Permission& permission);

// The members that do not come from the application record: "activity" (the latest input
// activity), "frontmost" and "permissions".
Diagnostics DiagnosticsParts(const activity::State& activity, const capture::Permission& permission);

// Adds the monitor loop's members: "capture" (its latest capture record, given) and "observer"
// (the focus watcher's status; no application observer exists on this platform, so it follows
// no process and has seen no events).
void AddLoopDiagnostics(Diagnostics& diagnostics, const nlohmann::ordered_json& capture);

// The object as written: members in alphabetical order, two spaces of indentation per level.
std::string EncodeDiagnostics(const Diagnostics& diagnostics);

}  // namespace quillmere::app
