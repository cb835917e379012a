#include "capture/writer.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "base/text.hpp"
#include "capture/clipboard.hpp"
#include "capture/read_steps.hpp"
#include "capture/reader.hpp"

namespace quillmere::capture {

using namespace std::chrono_literals;

namespace {

constexpr int kTrimSteps = 256;
// Above this many UTF-16 units a browser-engine field gets the text pasted instead of typed.
constexpr std::size_t kLongestTyped = 200;

char32_t firstRune(std::string_view s) { return base::DecodeRune(s, 0).first; }

char32_t lastRune(std::string_view s) {
  std::size_t i = s.size() - 1;
  // Back over continuation bytes to the lead byte of the last sequence (at most three).
  for (int n = 0; n < 3 && i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; ++n) --i;
  auto [c, length] = base::DecodeRune(s, i);
  return i + length == s.size() ? c : U'\uFFFD';
}

bool lineEnd(char32_t c) { return c == U'\n' || c == U'\r' || c == U'\u2028' || c == U'\u2029'; }

// Moves one end of the range inwards over blanks, one character at a time.
void trimEnd(TextRange& range, Endpoint end) {
  for (int step = 0; step < kTrimSteps; ++step) {
    auto text = rangeText(range);
    if (!text || text->empty()) return;
    if (!blank(end == Endpoint::Start ? firstRune(*text) : lastRune(*text))) return;
    auto moved = range.MoveEndpointByUnit(end, TextUnit::Character, end == Endpoint::Start ? 1 : -1);
    if (!moved || *moved == 0) return;
  }
}

// The element's own window when it has one of the given kind.
WindowHandle nativeWindow(Desktop& desktop, Element& element, bool (*kind)(std::string_view)) {
  auto window = element.NativeWindow();
  if (!window || *window == 0) return 0;
  return kind(desktop.WindowClassName(*window)) ? *window : 0;
}

bool scintillaClass(std::string_view name) { return name == "Scintilla"; }

// Reads the field again, allowing only the field of expected. Each reading has a time limit of its
// own, so that a hung application costs one limit per reading.
Reading reread(Automation& automation, Desktop& desktop, const Snapshot& expected) {
  automation.SetDeadline(desktop.Now() + kRequestLimit);
  Focus same{expected.PID, expected.Identity, expected.App};
  Permit permit = [same](const Focus& f) { return same.Matches(f.PID, f.Identity, f.App); };
  return readFocused(automation, desktop, &permit, expected.PID);
}

std::string utf16Slice(const std::u16string& units, std::int64_t start, std::int64_t end) {
  auto from = static_cast<std::size_t>(start);
  auto count = static_cast<std::size_t>(end - start);
  return base::FromUTF16(std::u16string_view(units).substr(from, count));
}

}  // namespace

std::string typedText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto [c, length] = base::DecodeRune(text, i);
    if (lineEnd(c)) {
      out.push_back(' ');
    } else if (c == U'\t' || !(c < 0x20 || (c >= 0x7F && c <= 0x9F))) {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

std::optional<Error> typeKeys(Desktop& desktop, int backspaces, const std::string& text) {
  // Nothing is erased for a text that would type as nothing but blanks.
  const std::string typed = typedText(text);
  if (base::TrimSpace(typed).empty()) return Error::Made("error.emptyTranslation");
  if (auto err = waitForReleasedModifiers(desktop)) return err;
  if (!desktop.Keys().Type(backspaces, typed)) return Error::Made("error.typeTranslation");
  return std::nullopt;
}

bool awaitTyped(Automation& automation, Desktop& desktop, const Snapshot& expected, std::int64_t start,
                std::int64_t end, const std::string& text) {
  auto expectedLength = static_cast<std::int64_t>(base::UTF16Length(expected.Text)) - (end - start) +
                        static_cast<std::int64_t>(base::UTF16Length(typedText(text)));
  auto limit = std::min<base::Duration>(2s + 4ms * std::max<std::int64_t>(expectedLength, 0), 20s);
  auto deadline = desktop.Now() + limit;
  std::string last = expected.Text;
  auto lastChange = desktop.Now();
  while (desktop.Now() < deadline) {
    desktop.Sleep(60ms);
    Reading r = reread(automation, desktop, expected);
    if (r.error || r.snapshot.Identity != expected.Identity) break;
    const std::string& now = r.snapshot.Text;
    if (now != expected.Text && static_cast<std::int64_t>(base::UTF16Length(now)) == expectedLength) return true;
    if (now == last) {
      if (last != expected.Text && desktop.Now() - lastChange >= 400ms) return true;
    } else {
      last = now;
      lastChange = desktop.Now();
    }
  }
  return last != expected.Text;
}

std::expected<std::unique_ptr<TextRange>, Error> selectTextRange(Element& element, bool selection,
                                                                 const std::string& source) {
  auto pattern = element.Text();
  if (!pattern) return std::unexpected(Error::Made("error.selectUnsupported"));
  auto ranges = pattern->Selection();
  if (!ranges || ranges->empty() || !(*ranges)[0]) return std::unexpected(Error::Made("error.caret"));
  const TextRange& current = *(*ranges)[0];
  auto clone = current.Clone();
  if (!clone || !*clone) return std::unexpected(Error::Made("error.selectSource"));
  std::unique_ptr<TextRange> w = std::move(*clone);

  if (!selection) {
    std::unique_ptr<TextRange> document;
    if (auto d = pattern->DocumentRange(); d && *d) document = std::move(*d);
    // From the character before the caret, so that a caret at the end of a paragraph takes that
    // paragraph and not the empty one after its line break.
    if (characterBefore(current, document.get())) {
      (void)w->MoveEndpointByUnit(Endpoint::Start, TextUnit::Character, -1);
    }
    if (!w->ExpandToEnclosingUnit(TextUnit::Paragraph)) return std::unexpected(Error::Made("error.selectParagraph"));
    if (document) ClampTo(*w, *document);
  }

  trimEnd(*w, Endpoint::Start);
  trimEnd(*w, Endpoint::End);
  auto text = rangeText(*w);
  if (!text || *text != source) return std::unexpected(Error::Made("error.selectPrecise"));
  if (!w->Select()) return std::unexpected(Error::Made("error.selectSource"));
  return w;
}

std::optional<Error> selectEdit(Desktop& desktop, Element& element, std::int64_t start, std::int64_t end) {
  WindowHandle window = nativeWindow(desktop, element, EditClass);
  if (window == 0) return Error::Made("error.selectUnsupported");
  if (!desktop.SendMessage(window, kEMSetSel, static_cast<std::uintptr_t>(start), static_cast<std::intptr_t>(end))) {
    return Error::Made("error.selectSource");
  }
  return std::nullopt;
}

std::optional<Error> selectScintilla(Desktop& desktop, Element& element, const std::string& line, std::int64_t start,
                                     std::int64_t end) {
  WindowHandle window = nativeWindow(desktop, element, scintillaClass);
  if (window == 0) return Error::Made("error.selectUnsupported");
  auto caret = desktop.SendMessage(window, kSciGetCurrentPos, 0, 0);
  if (!caret) return Error::Made("error.caret");
  auto lineNumber = desktop.SendMessage(window, kSciLineFromPosition, static_cast<std::uintptr_t>(*caret), 0);
  if (!lineNumber) return Error::Made("error.caret");
  auto lineStart = desktop.SendMessage(window, kSciPositionFromLine, static_cast<std::uintptr_t>(*lineNumber), 0);
  if (!lineStart) return Error::Made("error.caret");

  // The snapshot's text is the caret's line; Scintilla counts UTF-8 bytes from the document's
  // start.
  std::u16string units = base::ToUTF16(line);
  auto from = *lineStart + static_cast<std::intptr_t>(utf16Slice(units, 0, start).size());
  auto to = *lineStart + static_cast<std::intptr_t>(utf16Slice(units, 0, end).size());
  if (!desktop.SendMessage(window, kSciSetSel, static_cast<std::uintptr_t>(from), to)) {
    return Error::Made("error.selectSource");
  }
  return std::nullopt;
}

std::optional<Error> pasteText(Desktop& desktop, std::int32_t pid, const std::string& text,
                               const std::function<bool()>& check) {
  std::lock_guard lock(clipboardLock());
  auto session = desktop.SystemClipboard().Open();
  if (!session) return session.error();
  ClipboardSession& clipboard = **session;
  auto saved = clipboard.Save(kMaxSavedBytes);
  if (!saved) return saved.error();
  editorKeys keys(desktop, clipboard, pid);
  auto pasted = [&]() -> std::optional<Error> {
    auto err = clipboard.SetText(typedText(text));
    // Ours even when the setting failed: whatever it left behind is put back.
    keys.ours = clipboard.Sequence();
    if (err) return err;
    clipboard.WaitIdle();
    if (auto e = keys.chord(Key::V)) return e;
    bool shown = check();
    clipboard.Pump(50ms);
    if (!shown) return Error::Made("error.verifyReplace");
    return std::nullopt;
  }();
  keys.restore(**saved);
  return pasted;
}

std::optional<Error> ReplaceField(Automation& automation, Desktop& desktop, const std::string& text,
                                  const Snapshot& expected) {
  Reading current = reread(automation, desktop, expected);
  if (current.error) return current.error;
  const Snapshot& r = current.snapshot;
  if (auto replaced = Replacement(text, expected, r); !replaced) return replaced.error();
  if (!r.ReplaceSupported) return Error::Made("error.selectUnsupported");
  SpanRange span = Span(expected);
  if (!span.ok) return Error::Made("error.sourceRange");

  // A terminal's input is erased with Backspace and typed again; nothing there can be selected
  // or read back reliably. A TAB would start the shell's completion: it is typed as a space.
  if (r.Role == "Terminal") {
    std::string typed = typedText(text);
    std::ranges::replace(typed, '\t', ' ');
    return typeKeys(desktop, r.terminalErase, typed);
  }

  auto focused = automation.FocusedElement();
  if (!focused || !*focused) return Error::Made("error.focusChanged");
  Element& element = **focused;

  std::u16string units = base::ToUTF16(expected.Text);
  std::optional<Error> selected;
  std::unique_ptr<TextRange> range;  // the source, when it was selected with the Text pattern
  if (r.Role == "Scintilla") {
    selected = selectScintilla(desktop, element, expected.Text, span.start, span.end);
  } else if (r.HasSegment) {
    auto w = selectTextRange(element, r.SelectionLength > 0, utf16Slice(units, span.start, span.end));
    if (w) {
      range = std::move(*w);
    } else {
      selected = w.error();
    }
  } else {
    selected = selectEdit(desktop, element, span.start, span.end);
  }
  if (selected) return selected;

  Reading again = reread(automation, desktop, expected);
  if (again.error) return again.error;
  if (again.snapshot.Identity != expected.Identity || again.snapshot.Text != expected.Text ||
      again.snapshot.Composing) {
    return Error::Made("error.sourceSelectionChanged");
  }

  auto shown = [&] { return awaitTyped(automation, desktop, expected, span.start, span.end, text); };
  if (r.HasSegment && base::UTF16Length(text) > kLongestTyped) {
    auto framework = element.FrameworkId();
    if (framework && *framework == "Chrome") {
      auto err = pasteText(desktop, expected.PID, text, shown);
      if (!err) return std::nullopt;
      // A clipboard we may not use (a password on it, say) leaves typing.
      if (!err->Is("error.clipboardFallback") && !err->Is("error.clipboardSecret")) return err;
    }
  }

  // A field that can be written through the platform's editable-text interface takes the typed
  // form over the selected source; nothing is typed then.
  if (range) {
    auto replaced = range->Replace(typedText(text));
    if (!replaced) return Error::Made("error.typeTranslation");
    if (*replaced) {
      (void)shown();
      return std::nullopt;
    }
  }

  if (auto err = typeKeys(desktop, 0, text)) return err;
  (void)shown();
  return std::nullopt;
}

}  // namespace quillmere::capture
