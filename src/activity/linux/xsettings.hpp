#pragma once

// The desktop's settings as an XSETTINGS manager publishes them (the _XSETTINGS_SETTINGS property
// of the owner of _XSETTINGS_S<screen>), and the click thresholds taken from them.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "activity/activity.hpp"

namespace quillmere::activity::linux_x11 {

// The integer settings of a settings property, by name; nullopt when the data is cut short or
// malformed (then nothing of it is trusted). String and colour settings are skipped.
std::optional<std::map<std::string, std::int32_t>> ParseXSettings(std::span<const std::uint8_t> data);

// The click thresholds: Net/DoubleClickTime, Net/DoubleClickDistance and Net/DndDragThreshold
// when set (and sensible), else the toolkit's defaults of 400 ms, 5 px and 8 px.
ClickMetrics MetricsFromXSettings(const std::map<std::string, std::int32_t>& settings);

}  // namespace quillmere::activity::linux_x11
