#include "app/preview.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "app/translation.hpp"
#include "applog/applog.hpp"
#include "base/cancel.hpp"
#include "base/text.hpp"
#include "browserbridge/server.hpp"
#include "capture/snapshot.hpp"
#include "fmt/format.h"
#include "translate/client.hpp"
#include "translate/languages.hpp"

namespace quillmere::app {

namespace {

constexpr std::array<OutputStyle, 5> kStyles{{
    {"", "settings.style.natural"},
    {"business", "settings.style.business"},
    {"casual", "settings.style.casual"},
    {"faithful", "settings.style.faithful"},
    {"custom", "settings.style.custom"},
}};

// The tallest a card may be when nothing limits it yet.
constexpr int kUnlimitedHeight = 460;
// The header and the body's margins.
constexpr int kChrome = 50;
// The source line: at most two lines of it, and the gap below it.
constexpr int kOriginalMax = 34;
constexpr int kOriginalGap = 6;
constexpr int kMinBody = 24;
constexpr int kMinCard = 84;

}  // namespace

std::uint64_t CurrentWorkVersion(const App& app) { return app.generation + app.workVersion; }

std::span<const OutputStyle> OutputStyles() { return kStyles; }

std::string StyleCode(std::string_view style) {
  for (const auto& s : kStyles) {
    if (s.code == style) return std::string(style);
  }
  return {};
}

void CancelPreviewRewrite(App& app) {
  if (app.previewCancel) {
    app.previewCancel();
    app.previewCancel = nullptr;
  }
  app.previewRewriting = false;
  ++app.previewRewriteID;
}

bool TakePreview(App& app, const PreviewShow& request) {
  {
    std::lock_guard lock(app.mu);
    if (request.workVersion == CurrentWorkVersion(app)) {
      app.result = request.text;
      app.previewOriginal = request.sourceText;
      app.previewSourceText = request.source == "native" && request.snapshot
                                  ? capture::Source(*request.snapshot)
                                  : request.sourceText;
      app.previewCopiedUntil = {};
      app.previewAnchor = request.anchor;
      app.previewField = request.field;
      app.previewSource = request.source;
      app.previewError = request.error;
      app.previewStyle = translate::NormalizeStyle(app.cfg.Style);
      app.previewAppliedStyle = app.previewStyle;
      CancelPreviewRewrite(app);
      if (request.snapshot) app.nativeExpected = *request.snapshot;
      return true;
    }
  }
  applog::Log(fmt::format("preview: {} result dropped, superseded", request.source));
  return false;
}

void SetPreviewMaxHeight(App& app, const std::optional<placement::Rect>& anchor,
                         const placement::Rect& workArea) {
  int limit = std::max(kCardDefaultHeight, workArea.height * 2 / 3);
  if (anchor) limit = std::max(kCardDefaultHeight, placement::MaxHeight(*anchor, workArea, limit));
  std::lock_guard lock(app.mu);
  app.previewMaxHeight = limit;
}

int EstimatePreviewHeight(App& app, std::string_view sourceText, std::string_view text, bool error) {
  std::lock_guard lock(app.mu);
  app.previewHeight = placement::estimateCardHeight(sourceText, text, error, app.previewMaxHeight);
  app.previewFit = 0;
  return app.previewHeight;
}

bool ReleasePreview(App& app, std::string_view source) {
  std::lock_guard lock(app.mu);
  if (app.previewSource != source) return false;
  CancelPreviewRewrite(app);
  app.previewSource.clear();
  return true;
}

void DropPreview(App& app) {
  std::lock_guard lock(app.mu);
  app.previewSource.clear();
  CancelPreviewRewrite(app);
}

int cardHeight(const App& app) {
  std::lock_guard lock(app.mu);
  return app.previewHeight > 0 ? app.previewHeight : kCardDefaultHeight;
}

StyleChoice ChoosePreviewStyle(App& app, std::uint64_t workVersion, std::string_view source,
                               std::string_view style) {
  const std::string code = StyleCode(style);
  std::lock_guard lock(app.mu);
  if (workVersion != CurrentWorkVersion(app) || source != app.previewSource ||
      code == app.previewStyle) {
    return StyleChoice::Ignored;
  }
  CancelPreviewRewrite(app);
  app.previewStyle = code;
  return code != app.previewAppliedStyle ? StyleChoice::Retranslate : StyleChoice::Redraw;
}

void retranslatePreview(App& app, std::uint64_t workVersion, const std::function<void()>& redraw) {
  translate::Client client;
  std::string original;
  std::string shown;
  std::string context;
  std::string source;
  std::string style;
  std::uint64_t rewrite = 0;
  base::CancelToken token;
  std::shared_ptr<browserbridge::Server> bridge;
  {
    std::lock_guard lock(app.mu);
    if (app.previewRewriting || app.previewError || app.previewSource.empty() ||
        workVersion != CurrentWorkVersion(app)) {
      return;
    }
    client = NewClient(app.cfg, ClientState{.apiKey = app.apiKey,
                                            .session = app.accountSession.token,
                                            .officialEndpoint = {}});
    client.Style = app.previewStyle;
    style = app.previewStyle;
    original = app.previewOriginal;
    shown = app.result;
    source = app.previewSource;
    if (source == "native" && !app.cfg.NoContext) context = capture::Before(app.nativeExpected);
    rewrite = ++app.previewRewriteID;
    app.previewCancel = [token] { token.Cancel(); };
    app.previewRewriting = true;
    bridge = app.bridge;
  }
  if (redraw) redraw();

  auto translated = translate::TranslateWith(token, original, context, client);
  token.Cancel();

  // Puts the new text in the card when nothing newer happened since it was asked for.
  auto apply = [&] {
    std::lock_guard lock(app.mu);
    const bool current = rewrite == app.previewRewriteID &&
                         workVersion == CurrentWorkVersion(app) && source == app.previewSource &&
                         original == app.previewOriginal && shown == app.result;
    if (current && translated) {
      app.result = *translated;
      app.previewAppliedStyle = style;
      app.previewFit = 0;
    }
    return current;
  };
  bool applied = false;
  if (translated && source == "browser" && bridge) {
    applied = bridge->UpdateTranslation(workVersion, original, shown, *translated, apply);
  } else {
    applied = apply();
  }

  {
    std::lock_guard lock(app.mu);
    if (rewrite == app.previewRewriteID) {
      app.previewRewriting = false;
      app.previewCancel = nullptr;
    }
  }
  if (applied && !translated) {
    const std::string message = translated.error().Text();
    {
      std::lock_guard lock(app.mu);
      if (rewrite == app.previewRewriteID) {
        app.previewStyle = app.previewAppliedStyle;
        app.previewNotice = message;
        app.previewNoticeUntil = app.clock.Now() + kRestyleNoticeFor;
      }
    }
    app.setStatus(message);
  }
  if (redraw) redraw();
}

bool MarkPreviewCopied(App& app, std::uint64_t workVersion, bool both) {
  std::lock_guard lock(app.mu);
  if (workVersion != CurrentWorkVersion(app)) return false;
  app.previewCopiedUntil = app.clock.Now() + kCopiedFor;
  app.previewCopiedBoth = both;
  return true;
}

void ShowPreviewNotice(App& app, std::string text, base::Duration duration) {
  std::lock_guard lock(app.mu);
  app.previewNotice = std::move(text);
  app.previewNoticeUntil = app.clock.Now() + duration;
}

PreviewResize ResizePreview(App& app, std::uint64_t workVersion, std::string_view text, int fit,
                            bool visible) {
  std::lock_guard lock(app.mu);
  if (app.previewSource.empty() || workVersion != CurrentWorkVersion(app) || app.result != text ||
      fit == app.previewFit) {
    return {};
  }
  app.previewFit = fit;
  // A visible card never shrinks: it would jump under the pointer.
  if (visible && app.previewHeight >= fit) return {};
  app.previewHeight = fit;
  return PreviewResize{.resize = true, .height = fit, .anchor = app.previewAnchor,
                       .field = app.previewField};
}

int BodyFontSize(bool error) { return error ? 13 : 17; }

int FitCardHeight(bool hasOriginal, int originalHeight, int bodyHeight, bool error, int maxHeight) {
  const double o = hasOriginal ? std::min(originalHeight, kOriginalMax) : 0;
  const double g = hasOriginal ? kOriginalGap : 0;
  const double wanted = 0.8 * BodyFontSize(error) + bodyHeight;
  const double available = (maxHeight > 0 ? maxHeight : kUnlimitedHeight) - kChrome - o - g;
  const double body = std::max(std::min(wanted, available), static_cast<double>(kMinBody));
  return std::max(static_cast<int>(std::ceil(kChrome + o + g + body)), kMinCard);
}

PreviewView ReadPreviewView(const App& app) {
  const auto now = app.clock.Now();
  PreviewView v;
  std::lock_guard lock(app.mu);
  v.workVersion = CurrentWorkVersion(app);
  v.source = app.previewSource;
  v.result = app.result;
  v.error = app.previewError;
  v.original = app.previewOriginal;
  v.sourceText = app.previewSourceText;
  v.style = app.previewStyle;
  v.rewriting = app.previewRewriting;
  v.automatic = app.cfg.Automatic;
  v.stylesAvailable = app.cfg.Provider == "official" || app.cfg.Provider.empty();
  v.replaceable = v.source == "browser" || (v.source == "native" && app.nativeExpected.ReplaceSupported);
  v.hasSource = !base::TrimSpace(v.sourceText).empty();
  v.notice = app.previewNotice;
  v.noticeUntil = app.previewNoticeUntil;
  v.noticeActive = !v.notice.empty() && now < v.noticeUntil;
  v.copiedUntil = app.previewCopiedUntil;
  v.copied = now < app.previewCopiedUntil && !app.previewCopiedBoth;
  v.copiedBoth = now < app.previewCopiedUntil && app.previewCopiedBoth;
  v.pair = translate::ShortCode(app.cfg.Source) + " → " + translate::ShortCode(app.cfg.Target);
  v.fit = app.previewFit;
  v.maxHeight = app.previewMaxHeight;
  v.expected = app.nativeExpected;
  return v;
}

std::vector<PreviewAction> PreviewActions(const PreviewView& view) {
  std::vector<PreviewAction> actions;
  if (view.error) {
    if (view.source == "native" || view.source == "notice") actions.push_back(PreviewAction::Retry);
    actions.push_back(PreviewAction::OpenSettings);
  } else {
    if (view.replaceable) {
      actions.push_back(PreviewAction::Replace);
      if (view.hasSource) actions.push_back(PreviewAction::ReplaceBoth);
    }
    actions.push_back(PreviewAction::Copy);
    if (view.hasSource) actions.push_back(PreviewAction::CopyBoth);
  }
  actions.push_back(PreviewAction::Close);
  return actions;
}

bool ShowsStyleMenu(const PreviewView& view) {
  return !view.error && view.stylesAvailable && (view.source == "native" || view.source == "browser");
}

void RedrawAt(App& app, std::shared_ptr<base::Timer>& slot, base::TimePoint when,
              std::function<void()> redraw) {
  if (slot) slot->Stop();
  const auto now = app.clock.Now();
  slot = app.clock.AfterFunc(when > now ? when - now : base::Duration::zero(), std::move(redraw));
}

}  // namespace quillmere::app
