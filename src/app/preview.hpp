#pragma once

// The preview card's state, without the toolkit: what showing, hiding and dismissing do to the
// application record, the style menu and re-translating the shown text, the copied state and
// the notices, and the card's height before and after the toolkit has measured it. Everything
// here takes the app lock itself unless its comment says the caller holds it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "app/window_side.hpp"
#include "base/clock.hpp"
#include "placement/placement.hpp"

namespace quillmere::app {

// The card is always this wide, in points.
inline constexpr int kCardWidth = 400;
// The height of a card nothing has been measured for yet.
inline constexpr int kCardDefaultHeight = 96;
// How long a copy button shows that it copied.
inline constexpr base::Duration kCopiedFor = std::chrono::milliseconds(1600);
// How long a failed re-translation's error stays in the header.
inline constexpr base::Duration kRestyleNoticeFor = std::chrono::seconds(6);
// How long switching automatic translation is announced in the header.
inline constexpr base::Duration kAutomaticNoticeFor = std::chrono::milliseconds(2600);

// generation + workVersion: the version of the current piece of work. The caller holds app.mu.
std::uint64_t CurrentWorkVersion(const App& app);

// One entry of the style menu: the code kept in the settings and the key of its label.
struct OutputStyle {
  std::string_view code;
  std::string_view labelKey;
};
// The five output styles in menu order, the natural one (empty code) first.
std::span<const OutputStyle> OutputStyles();
// The style's code when it is one of the five, else empty.
std::string StyleCode(std::string_view style);

// The first half of showing, under the lock: false when the request's work version is no longer
// current (logged as dropped and nothing changes); otherwise the card's state takes the
// request's texts, anchor and flags, the style is reset to the settings' style and a running
// re-translation is cancelled.
bool TakePreview(App& app, const PreviewShow& request);

// The height limit of the card on a display with that work area: two thirds of its height, and
// with an anchor no taller than the room above or below it; at least 96.
void SetPreviewMaxHeight(App& app, const std::optional<placement::Rect>& anchor,
                         const placement::Rect& workArea);

// Before the window is first shown for a result: the estimated height becomes the card's height
// and nothing counts as measured. Returns that height.
int EstimatePreviewHeight(App& app, std::string_view sourceText, std::string_view text, bool error);

// hidePreview's state: when the current preview has that source, it stops being current (a
// running re-translation is cancelled). Returns whether it matched.
bool ReleasePreview(App& app, std::string_view source);

// dismissPreview's state: no preview is current and a running re-translation is cancelled.
void DropPreview(App& app);

// Cancels a running re-translation and makes any late answer of it harmless. The caller holds
// app.mu.
void CancelPreviewRewrite(App& app);

// The card's height for placing it: its current height, or 96 before it has one.
int cardHeight(const App& app);

// What choosing a style in the menu leads to.
enum class StyleChoice {
  Ignored,      // stale, another preview, or the style already chosen
  Redraw,       // the style shown already has that style: only the menu changes
  Retranslate,  // the text must be translated again in the new style
};
// choosePreviewStyle's state: the chosen style (normalised) becomes the menu's style and a
// running re-translation is cancelled.
StyleChoice ChoosePreviewStyle(App& app, std::uint64_t workVersion, std::string_view source,
                               std::string_view style);

// Translates the shown source again in the menu's style, on the calling worker, and puts the
// new text in the card when nothing newer happened meanwhile. A browser preview's new text goes
// through the bridge so that the page gets it too. A failure puts the menu back to the style
// shown, shows the error in the header for 6 seconds and on the status line. redraw is called
// when the spinner should appear and once the work is done; it must not block.
void retranslatePreview(App& app, std::uint64_t workVersion, const std::function<void()>& redraw);

// copyPreview's state after a successful copy: the button shows its copied state for 1.6 s when
// the work version is still current. Returns whether it does.
bool MarkPreviewCopied(App& app, std::uint64_t workVersion, bool both);

// Shows text in the header instead of the language pair for the given time.
void ShowPreviewNotice(App& app, std::string text, base::Duration duration);

// resizePreview's decision. height is the new window height when resize is set; anchor and
// field say where to place it again.
struct PreviewResize {
  bool resize = false;
  int height = 0;
  std::optional<placement::Rect> anchor;
  bool field = false;
};
// A fitted height for the shown text: stale requests and unchanged fits do nothing, and a
// visible card never shrinks.
PreviewResize ResizePreview(App& app, std::uint64_t workVersion, std::string_view text, int fit,
                            bool visible);

// The fitted height from what the toolkit measured: the source line's height (ignored when
// there is no source line) and the body text's height at its font size, within the limit
// (0: 460).
int FitCardHeight(bool hasOriginal, int originalHeight, int bodyHeight, bool error, int maxHeight);
// The body font size: 13 for an error or notice, 17 for a translation.
int BodyFontSize(bool error);

// The buttons at the end of the header, in order.
enum class PreviewAction { Retry, OpenSettings, Replace, ReplaceBoth, Copy, CopyBoth, Close };

// What the view draws, read under the lock in one go.
struct PreviewView {
  std::uint64_t workVersion = 0;
  std::string source;
  std::string result;
  bool error = false;
  std::string original;
  std::string sourceText;
  std::string style;         // the menu's style
  bool rewriting = false;
  bool automatic = false;
  bool stylesAvailable = false;
  bool replaceable = false;
  bool hasSource = false;
  bool noticeActive = false;
  std::string notice;
  base::TimePoint noticeUntil{};
  bool copied = false;      // the copy button is in its copied state
  bool copiedBoth = false;  // the copy-both button is
  base::TimePoint copiedUntil{};
  std::string pair;         // "ZH → EN"
  int fit = 0;
  int maxHeight = 0;
  capture::Snapshot expected;
};
PreviewView ReadPreviewView(const App& app);

// The action buttons for that state, in order; Close is always last.
std::vector<PreviewAction> PreviewActions(const PreviewView& view);
// Whether the style menu is shown.
bool ShowsStyleMenu(const PreviewView& view);

// Calls redraw once, on the clock's thread, at the given time (at once when it has passed).
// The previous timer of the same slot is stopped.
void RedrawAt(App& app, std::shared_ptr<base::Timer>& slot, base::TimePoint when,
              std::function<void()> redraw);

}  // namespace quillmere::app
