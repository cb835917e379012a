#pragma once

// "--diagnose": the static facts of this installation and the diagnostics object of the
// instance already running, fetched over the browser bridge's loopback port.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "browserbridge/server.hpp"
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

}  // namespace quillmere::app
