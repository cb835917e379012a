#pragma once

// "--probe-pid" and "--diagnose-focus": the focused field as the capture worker reads it.
// "--diagnose": the static facts of this installation and the diagnostics object of the
// instance already running, fetched over the browser bridge's loopback port.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "browserbridge/server.hpp"
#include "capture/reader.hpp"
#include "config/config.hpp"

namespace quillmere::app {

// Whether the settings name a service that can translate: "mymemory" and "official" always;
// the chat endpoint (empty or "openai") when both its address and its model are set.
bool TranslationConfigured(const config::Config& cfg);

// The running instance's diagnostics object, asked for with the pairing key in the settings
// folder; null when there is no key, no answer within a second, another status, or a body whose
// first 16 KiB are not a JSON object.
nlohmann::json RunningApp(const std::filesystem::path& settingsFolder,
                          std::uint16_t port = browserbridge::kPort);

// The line "--diagnose" prints: one compact JSON object, members in sorted order, and a line
// feed.
std::string Diagnose(const config::Config& cfg, const std::filesystem::path& settingsPath,
                     std::uint16_t port = browserbridge::kPort);

// What a one-shot form prints and the status it ends with.
struct Printed {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = 0;
};

// "--probe-pid" PID: the snapshot of the focused field, which must belong to that process, as
// one JSON line (status 0); "Invalid process ID" for a PID that is not a base-10 number of 32
// bits or is below 1 (status 2), before anything is read; the read's error (status 1).
// readTarget is the capture worker's ReadTarget.
Printed ProbePid(std::string_view pid, const std::function<capture::Reading(std::int32_t pid)>& readTarget);

// "--diagnose-focus": asks the user on standard error (prompt) to switch to a field, waits,
// reads the focused field and prints a summary line of pure ASCII, members sorted; a failed read
// adds "error". Always status 0.
// readAllowed is the capture worker's ReadAllowed without a predicate.
Printed DiagnoseFocus(const std::function<capture::Reading()>& readAllowed,
                      const std::function<void(std::string_view)>& prompt, const std::function<void()>& wait);

// The summary line of a reading that "--diagnose-focus" prints, with its line feed.
std::string FocusSummary(const capture::Reading& reading);

}  // namespace quillmere::app
