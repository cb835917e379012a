#include "capture/reader.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "capture/read_steps.hpp"
#include "capture/terminal_read.hpp"

namespace quillmere::capture {

namespace {

constexpr std::int64_t kMaxScintillaLine = 8192;
constexpr std::size_t kMaxEditText = 65535;

std::int64_t length16(std::string_view s) { return static_cast<std::int64_t>(base::UTF16Length(s)); }

// The UTF-16 length of the text from one range's start to a point (an endpoint of another).
std::optional<std::int64_t> lengthTo(const TextRange& from, const TextRange& to, Endpoint toEndpoint) {
  auto clone = from.Clone();
  if (!clone || !*clone) return std::nullopt;
  if (!(*clone)->MoveEndpointByRange(Endpoint::End, to, toEndpoint)) return std::nullopt;
  auto text = rangeText(**clone);
  if (!text) return std::nullopt;
  return length16(*text);
}

// Text controls (ComboBox, Edit, Document): composition, value, document text, the selection or
// the paragraph around the caret, and whether the field can be written.
void textControl(Element& element, Desktop& desktop, Snapshot& s, FieldKind kind) {
  // Composition.
  if (auto edit = element.TextEdit()) {
    if (auto composing = edit->ActiveComposition()) {
      s.CompositionKnown = true;
      s.Composing = *composing;
      // Chromium keeps reporting a composition after the input method committed it.
      if (s.Composing && boundedString(element.FrameworkId()) == "Chrome") {
        s.CompositionKnown = false;
        s.Composing = false;
        s.CompositionDetail = "Chromium composition state is not cleared after commit";
      }
    }
  }

  // Value; a field whose read-only state cannot be had counts as writable.
  if (auto value = element.Value()) {
    if (auto v = value->Value()) s.Text = boundedString(v);
  }
  bool readOnly = element.IsReadOnly().value_or(false);

  // Document.
  auto pattern = element.Text();
  std::unique_ptr<TextRange> document;
  std::string documentText;
  if (pattern) {
    if (auto d = pattern->DocumentRange(); d && *d) {
      document = std::move(*d);
      documentText = rangeText(*document).value_or(std::string());
      if (s.Text.empty()) s.Text = documentText;
    }
  }

  // Selection, or the paragraph around the caret.
  if (pattern) {
    auto ranges = pattern->Selection();
    if (ranges && ranges->size() == 1 && (*ranges)[0]) {
      TextRange& r = *(*ranges)[0];
      std::string text = rangeText(r).value_or(std::string());
      bool caret = text.empty();
      std::unique_ptr<TextRange> before = caret ? characterBefore(r, document.get()) : nullptr;

      if (!caret) {
        if (auto rect = rangeRect(r)) {
          s.Bounds = *rect;
          s.BoundsKind = "selection";
        }
      } else if (before) {
        if (auto rect = rangeRect(*before)) {
          s.Bounds = Rect{rect->X + rect->Width, rect->Y, 1, rect->Height};
          s.BoundsKind = "caret";
        }
      } else if (auto rect = caretRect(r)) {
        s.Bounds = *rect;
        s.BoundsKind = "caret";
      }

      std::unique_ptr<TextRange> caretPoint;
      if (caret) {
        if (auto k = r.Clone(); k && *k) caretPoint = std::move(*k);
        // From the character before the caret, so that a caret at the end of a paragraph takes
        // that paragraph and not the one after its line break.
        if (before) (void)r.MoveEndpointByUnit(Endpoint::Start, TextUnit::Character, -1);
        if (r.ExpandToEnclosingUnit(TextUnit::Paragraph)) {
          if (document) ClampTo(r, *document);
          text = rangeText(r).value_or(std::string());
        }
      }

      s.HasSegment = true;
      s.SegmentText = text;

      if (document) {
        if (auto start = lengthTo(*document, r, Endpoint::Start)) {
          s.SegmentStart = *start;
          s.SegmentLength = length16(text);
          s.SegmentRangeKnown = true;
          if (!caret) {
            s.SelectionStart = s.SegmentStart;
            s.SelectionLength = s.SegmentLength;
            s.SelectionKnown = true;
          } else if (caretPoint) {
            if (auto offset = lengthTo(r, *caretPoint, Endpoint::Start)) {
              s.SelectionStart = s.SegmentStart + *offset;
              s.SelectionKnown = true;
            }
          }
          // The value and the document text can differ; the positions are the document's.
          if (!Span(s).ok && !documentText.empty()) s.Text = documentText;
        }
      }
    }
  }

  // A classic Edit control tells its selection by message.
  if (!s.HasSegment && !s.SelectionKnown) {
    if (auto window = element.NativeWindow(); window && *window != 0) {
      if (EditClass(desktop.WindowClassName(*window)) && base::UTF16Length(s.Text) <= kMaxEditText) {
        if (auto sel = desktop.SendMessage(*window, kEMGetSel, 0, 0)) {
          auto bits = static_cast<std::uint64_t>(*sel);
          auto start = static_cast<std::int64_t>(bits & 0xFFFF);
          auto end = static_cast<std::int64_t>((bits >> 16) & 0xFFFF);
          if (end >= start && end <= length16(s.Text)) {
            s.SelectionStart = start;
            s.SelectionLength = end - start;
            s.SelectionKnown = true;
          }
        }
      }
    }
  }

  if (kind != FieldKind::ComboBox) {
    dropPlaceholder(s, [&element] {
      return std::vector<std::string>{boundedString(element.Name()), boundedString(element.HelpText())};
    });
  }

  s.ReplaceSupported = !readOnly && !s.Composing &&
                       ((s.HasSegment && s.SegmentRangeKnown) ||
                        (!s.HasSegment && kind == FieldKind::Edit && s.SelectionKnown));
}

// Scintilla: the caret's line read from the editor's memory, and the selection inside it.
bool scintilla(Element& element, Desktop& desktop, Snapshot& s) {
  auto window = element.NativeWindow();
  if (!window || *window == 0 || desktop.WindowClassName(*window) != "Scintilla") return false;
  auto send = [&](std::uint32_t message, std::uintptr_t wparam = 0,
                  std::intptr_t lparam = 0) -> std::optional<std::int64_t> {
    auto answer = desktop.SendMessage(*window, message, wparam, lparam);
    if (!answer) return std::nullopt;
    return static_cast<std::int64_t>(*answer);
  };
  auto caret = send(kSciGetCurrentPos);
  auto anchor = send(kSciGetAnchor);
  if (!caret || !anchor || *caret < 0 || *anchor < 0) return false;
  auto line = send(kSciLineFromPosition, static_cast<std::uintptr_t>(*caret));
  if (!line || *line < 0) return false;
  auto lineStart = send(kSciPositionFromLine, static_cast<std::uintptr_t>(*line));
  auto lineEnd = send(kSciGetLineEndPosition, static_cast<std::uintptr_t>(*line));
  auto codePage = send(kSciGetCodePage);
  if (!lineStart || !lineEnd || !codePage || *lineStart < 0 || *lineEnd < *lineStart ||
      *lineEnd - *lineStart > kMaxScintillaLine) {
    return false;
  }
  auto page = static_cast<std::uint32_t>(*codePage);

  std::string bytes;
  if (*lineEnd > *lineStart) {
    auto address = send(kSciGetRangePointer, static_cast<std::uintptr_t>(*lineStart),
                        static_cast<std::intptr_t>(*lineEnd - *lineStart));
    if (!address || *address == 0) return false;
    auto memory = desktop.ReadMemory(s.PID, static_cast<std::uintptr_t>(*address),
                                     static_cast<std::size_t>(*lineEnd - *lineStart));
    if (!memory || memory->size() != static_cast<std::size_t>(*lineEnd - *lineStart)) return false;
    bytes = std::move(*memory);
  }
  // Positions inside the line, as a slice of the bytes read.
  auto decode = [&](std::int64_t from, std::int64_t to) {
    if (to <= from) return std::string();
    return desktop.DecodeCodePage(
        std::string_view(bytes).substr(static_cast<std::size_t>(from - *lineStart), static_cast<std::size_t>(to - from)),
        page);
  };

  s.Role = "Scintilla";
  s.Text = decode(*lineStart, *lineEnd);
  auto readOnly = send(kSciGetReadOnly);
  s.ReplaceSupported = page == 65001 && !(readOnly && *readOnly != 0);

  auto lo = std::min(*caret, *anchor);
  auto hi = std::max(*caret, *anchor);
  s.SelectionStart = length16(decode(*lineStart, std::max(*lineStart, std::min(lo, *lineEnd))));
  s.SelectionKnown = true;
  if (lo < *lineStart) return true;
  if (hi <= *lineEnd && lo < hi) {
    std::string selected = decode(lo, hi);
    s.SelectionLength = length16(selected);
    s.HasSegment = true;
    s.SegmentText = std::move(selected);
  }
  return true;
}

// The legacy accessibility value of an editable, unprotected text.
bool msaa(Element& element, Snapshot& s) {
  auto legacy = element.Legacy();
  if (!legacy) return false;
  auto role = legacy->Role();
  if (!role || *role != kRoleSystemText) return false;
  auto state = legacy->State();
  if (!state || (*state & (kStateProtected | kStateReadOnly)) != 0) return false;
  auto value = legacy->Value();
  if (!value) return false;
  s.Role = "MSAA:text";
  s.Text = boundedString(value);
  return true;
}

// Places Bounds at the system caret when only the field's rectangle is known, then converts it
// to device-independent units.
void anchor(Desktop& desktop, Snapshot& s) {
  if (s.BoundsKind == "field") {
    auto caret = desktop.Caret();
    if (caret && caret->window != 0 && caret->top < caret->bottom &&
        desktop.WindowProcessId(caret->window) == s.PID) {
      if (auto origin = desktop.ClientOrigin(caret->window)) {
        double scale = 1;
        auto monitor = desktop.WindowMonitorDpi(caret->window);
        unsigned windowDpi = desktop.WindowDpi(caret->window);
        if (monitor && monitor->x != 0 && windowDpi != 0) {
          scale = static_cast<double>(monitor->x) / static_cast<double>(windowDpi);
        }
        s.Bounds = Rect{origin->first + caret->left * scale, origin->second + caret->top * scale,
                        std::max((caret->right - caret->left) * scale, 1.0), (caret->bottom - caret->top) * scale};
        s.BoundsKind = "caret";
      }
    }
  }

  s.Bounds = DeviceIndependent(desktop, s.Bounds);
}

Snapshot owner(const Snapshot& s) {
  Snapshot out;
  out.PID = s.PID;
  out.App = s.App;
  return out;
}

}  // namespace

Reading readFocused(Automation& automation, Desktop& desktop, const Permit* permit, std::int32_t pid) {
  auto focused = automation.FocusedElement();
  if (!focused || !*focused) return {{}, Error::Made("error.focusControl")};
  Element& element = **focused;

  Snapshot s;
  auto processId = element.ProcessId();
  if (!processId) return {s, processId.error()};
  s.PID = *processId;
  auto key = element.Key();
  if (!key) return {s, key.error()};
  if (key->empty()) return {s, Error::Platform("invalid runtime ID")};
  s.App = desktop.ExecutablePath(s.PID);

  if (pid != 0 && pid != s.PID) return {{}, Error::Made("error.testPIDMismatch")};
  if (s.PID == desktop.CurrentProcessId()) return {s, Error::Shared("error.ownWindow")};
  if (s.App.empty()) return {s, Error::Made("error.appIdentity")};
  if (desktop.Elevated(s.PID) && !desktop.Elevated(desktop.CurrentProcessId())) {
    return {owner(s), Error::Shared("error.elevated")};
  }

  s.Identity = std::to_string(s.PID) + ":" + *key;

  if (permit && *permit && !(*permit)(Focus{s.PID, s.Identity, s.App})) {
    Snapshot refused;
    refused.PID = s.PID;
    refused.Identity = s.Identity;
    refused.App = s.App;
    return {refused, std::nullopt};
  }

  auto password = element.IsPassword();
  if (!password || *password) return {{}, Error::Made("error.secureControl")};

  auto kind = element.Kind();
  if (!kind) return {s, kind.error()};
  auto role = element.RoleLabel();
  if (!role) return {s, role.error()};
  s.Role = *role;
  if (auto bounds = element.BoundingRectangle()) {
    s.Bounds = *bounds;
    s.BoundsKind = "field";
  }

  std::string className = boundedString(element.ClassName());
  FieldQuirk quirk = element.Quirk();
  if (quirk == FieldQuirk::ScreenReaderOnly) {
    // Code editors of this kind show their real text only in their screen-reader mode.
    auto value = element.Value();
    if (!value || boundedString(value->Value()).empty()) return {{}, Error::Shared("error.screenReaderMode")};
    textControl(element, desktop, s, *kind);
  } else if (quirk == FieldQuirk::BrowserTerminal) {
    if (auto err = xtermText(element, s)) return {{}, *err};
  } else if (*kind == FieldKind::Terminal) {
    if (!terminalText(element, s)) return {{}, Error::Made("error.terminalPrompt")};
  } else if (*kind == FieldKind::ComboBox || *kind == FieldKind::Edit || *kind == FieldKind::Document) {
    textControl(element, desktop, s, *kind);
  } else if (!scintilla(element, desktop, s) && !msaa(element, s)) {
    Error unsupportedControl = Error::Made("error.unsupportedControl", s.Role, className);
    Snapshot unsupported = owner(s);
    unsupported.Role = s.Role;
    if (desktop.HiddenTextEditor(s.PID, s.App)) {
      std::string hint = localize::T("hint.editor");
      for (std::size_t at = hint.find("Cmd+"); at != std::string::npos; at = hint.find("Cmd+", at + 5)) {
        hint.replace(at, 4, "Ctrl+");
      }
      return {unsupported, Error::hiddenTextError(unsupportedControl.message + "\n" + hint)};
    }
    return {unsupported, unsupportedControl};
  }

  anchor(desktop, s);
  return {s, std::nullopt};
}

}  // namespace quillmere::capture
