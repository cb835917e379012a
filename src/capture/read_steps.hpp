#pragma once

// Steps of reading a field that the reader, the terminal reader and the writer share: bounded
// strings and range texts, rectangles of ranges, the caret's rectangle, and the character in
// front of a caret.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "capture/ports.hpp"
#include "capture/snapshot.hpp"

namespace quillmere::capture {

// The longest string taken from the accessibility service, in UTF-16 code units; a longer one
// counts as empty. Range texts are asked for with one unit more, so that a longer text shows.
inline constexpr int kMaxTextUnits = 100000;

// Window messages of classic Edit controls and Scintilla editors.
inline constexpr std::uint32_t kEMGetSel = 0x00B0;
inline constexpr std::uint32_t kEMSetSel = 0x00B1;
inline constexpr std::uint32_t kSciGetCurrentPos = 2008;
inline constexpr std::uint32_t kSciGetAnchor = 2009;
inline constexpr std::uint32_t kSciGetLineEndPosition = 2136;
inline constexpr std::uint32_t kSciGetCodePage = 2137;
inline constexpr std::uint32_t kSciGetReadOnly = 2140;
inline constexpr std::uint32_t kSciSetSel = 2160;
inline constexpr std::uint32_t kSciLineFromPosition = 2166;
inline constexpr std::uint32_t kSciPositionFromLine = 2167;
inline constexpr std::uint32_t kSciGetRangePointer = 2643;

// Moves the ends of a range that lie outside the document onto the document's ends.
void ClampTo(TextRange& range, const TextRange& document);

// Whether a window class is a classic Edit control's ("Edit", or a framework's "...Edit..." form),
// in any case.
bool EditClass(std::string_view name);

// A rectangle in physical pixels in the screen units of its monitor (96 per inch), corners cut to
// integers within the range of int; unchanged when it is empty or the monitor's DPI is unknown.
Rect DeviceIndependent(Desktop& desktop, Rect r);

// A string the service gave, or empty when the call failed or the string is too long.
std::string boundedString(const Result<std::string>& value);

// The text of a range (empty when longer than kMaxTextUnits); nullopt when the call failed.
std::optional<std::string> rangeText(const TextRange& range);

// The rectangle of a range: the last line's rectangle, found only when its height is above 0.
std::optional<Rect> rangeRect(const TextRange& range);

// The caret's rectangle at a range: the range's own rectangle, else the left edge of the
// character after it, else the right edge of the character before it.
std::optional<Rect> caretRect(const TextRange& range);

// The one-character range in front of a caret, when there is one within the document (the
// document range may be absent) that is not empty and does not end in a line break.
std::unique_ptr<TextRange> characterBefore(const TextRange& caret, const TextRange* document);

}  // namespace quillmere::capture
