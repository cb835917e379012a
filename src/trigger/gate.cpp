#include "trigger/gate.hpp"

#include <limits>
#include <optional>
#include <string>

#include "base/text.hpp"

namespace quillmere::trigger {
namespace {

using capture::Snapshot;

// a + b, held at the limits of the type instead of overflowing (positions come from other
// programs).
std::int64_t add(std::int64_t a, std::int64_t b) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  if (b > 0 && a > max - b) return max;
  if (b < 0 && a < min - b) return min;
  return a + b;
}

bool nonEmptySelection(const Snapshot& s) { return s.SelectionKnown && s.SelectionLength > 0; }

// The change is a local edit at the caret.
bool editedAtCaret(const Edit& e, std::int64_t limit, const Snapshot& last, const Snapshot& now) {
  if (nonEmptySelection(last)) {
    // Typing over a selection replaces it: what went must have been inside it.
    if (e.prefix < last.SelectionStart || add(e.prefix, e.removed) > add(last.SelectionStart, last.SelectionLength)) {
      return false;
    }
  } else {
    if (e.removed > limit) return false;
    if (e.removed != 0 && e.inserted > add(e.removed, 2)) return false;
    if (last.SelectionKnown && (last.SelectionStart < e.prefix || last.SelectionStart > add(e.prefix, e.removed))) {
      return false;
    }
  }
  if (now.SelectionKnown && (now.SelectionStart < e.prefix || now.SelectionStart > add(e.prefix, e.inserted))) {
    return false;
  }
  return true;
}

// The change only inserted text at the caret.
bool insertedAtCaret(const Edit& e, std::int64_t limit, const Snapshot& last, const Snapshot& now) {
  return e.removed == 0 && e.inserted >= 1 && !nonEmptySelection(last) && editedAtCaret(e, limit, last, now);
}

}  // namespace

Edit textEdit(std::u16string_view p, std::u16string_view n) {
  std::size_t prefix = 0;
  while (prefix < p.size() && prefix < n.size() && p[prefix] == n[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < p.size() - prefix && suffix < n.size() - prefix &&
         p[p.size() - 1 - suffix] == n[n.size() - 1 - suffix]) {
    ++suffix;
  }
  return Edit{static_cast<std::int64_t>(prefix), static_cast<std::int64_t>(p.size() - prefix - suffix),
              static_cast<std::int64_t>(n.size() - prefix - suffix)};
}

Answer Gate::Observe(bool direct, std::string_view lang, base::TimePoint now, const Input& input) {
  const Snapshot& snap = input.Snapshot;
  const activity::State& st = input.State;
  const Timing& t = input.Timing;

  // The caret line, read at most once and only when a rule needs it.
  std::optional<std::string> caretLine;
  auto line = [&]() -> const std::string& {
    if (!caretLine) caretLine = capture::CaretLine(snap);
    return *caretLine;
  };

  // Facts about this reading, all taken before the gate changes.
  const bool same = st.PID == snap.PID;
  const auto age = now - st.At;
  const std::int64_t selectionLength = snap.SelectionKnown ? snap.SelectionLength : 0;
  const bool selectionGesture =
      activity::EligibleSelectionAt(snap.PID, selectionLength, now, t.ActivityWindow, st);
  const bool newField = last.Identity.empty() || last.Identity != snap.Identity || last.PID != snap.PID;
  const bool changed = snap.Text != last.Text;
  const bool selectionMoved =
      snap.SelectionStart != last.SelectionStart || snap.SelectionLength != last.SelectionLength;
  const bool compositionEnded = last.Composing && !snap.Composing;
  const bool newActivity = st.Version != lastVersion;
  const bool typingRecent =
      same && st.Typing && (age < t.TypingWindow || (newActivity && st.At > lastAt) || st.Version == typingVersion);
  const bool typed = typingRecent && !st.Navigation;
  const bool deletedRecently = same && st.Deletion && age < t.TypingWindow;
  const bool clickedRecently = same && st.ClickInWindow && !st.Typing && age < t.ClickWindow;
  const bool mouseAfterWriting = armed && st.Mouse && !st.Typing && age < t.ClickWindow;
  const bool imeEnter = same && st.Typing && st.Enter && !direct;
  const bool commitGesture = imeEnter || (mouseAfterWriting && same);
  const int clickLevel = same && st.ClickInWindow ? 2 : 1;
  const Edit edit = changed ? textEdit(base::ToUTF16(last.Text), base::ToUTF16(snap.Text)) : Edit{};
  const bool pending = selectArmed;
  selectArmed = false;

  auto reset = [this] {
    armed = allowed = inserted = dirty = typedAfter = false;
    level = 0;
  };

  if (newField) {
    // A field just focused counts as written in only when the user was typing into it.
    armed = dirty = same && st.Typing && !st.Enter && !st.Navigation && age < t.NewFieldWindow;
    allowed = selectionGesture || armed;
    inserted = typedAfter = selectArmed = false;
    level = 0;
    changedAt = now;
  } else {
    const bool localEdit = changed && editedAtCaret(edit, t.EditLimit, last, snap);
    if (changed && !typed && now - changedAt < t.FillWindow) {
      // The application filled the field right after it was focused.
      reset();
    } else if (changed && deletedRecently && (edit.inserted > 2 || (edit.removed > 0 && edit.inserted > 1)) &&
               !last.Composing && !snap.Composing && activity::language(lang) != "ja") {
      // Text that appears right after Backspace or Delete is the application's completion.
      reset();
    } else if (changed && mouseAfterWriting && edit.inserted > 0 && localEdit &&
               !(edit.removed == 0 && clickedRecently && !typedAfter)) {
      // A suggestion or composition accepted with the mouse.
      armed = allowed = true;
      level = clickLevel;
      dirty = clickLevel != 2;
      typedAfter = false;
      inserted = edit.removed == 0;
    } else if (changed && (clickedRecently || ((!typed || st.Enter) && !localEdit))) {
      // A change away from the caret is not the user's writing.
      reset();
    } else if (changed && typed && nonEmptySelection(snap) && edit.inserted >= 1 &&
               edit.prefix >= snap.SelectionStart &&
               add(edit.prefix, edit.inserted) <= add(snap.SelectionStart, snap.SelectionLength)) {
      // The typed text is still selected (an inline suggestion): wait for it to be accepted.
      armed = true;
      allowed = false;
      inserted = false;
      level = 0;
      dirty = true;
      typedAfter = false;
      selectArmed = true;
    } else if (changed) {
      armed = allowed = true;
      inserted = !typingRecent && insertedAtCaret(edit, t.EditLimit, last, snap);
      level = 0;
      dirty = typed;
      typedAfter = false;
    } else if (compositionEnded && armed) {
      allowed = true;
    } else {
      // A commit gesture without a text change: Enter that committed a composition, or the mouse
      // after writing.
      bool commits = false;
      if (commitGesture && dirty && !snap.CompositionKnown) {
        if (!pending) {
          commits = !selectionMoved && (!imeEnter || !activity::Final(line(), direct, lang, 1, st.CapsLock));
        } else {
          const bool caretInPrevious = snap.SelectionKnown && snap.SelectionLength == 0 && last.SelectionKnown &&
                                       last.SelectionStart <= snap.SelectionStart &&
                                       snap.SelectionStart <= add(last.SelectionStart, last.SelectionLength);
          commits = (!selectionMoved && imeEnter) || caretInPrevious;
        }
      }
      if (commits) {
        if (pending) allowed = true;
        level = st.Typing ? 2 : clickLevel;
        dirty = dirty && !st.Typing;
      } else if (selectionMoved && !newActivity && typingRecent && last.SelectionLength == 0 &&
                 snap.SelectionLength == 0) {
        // The caret caught up with typing already counted.
      } else if (selectionMoved && armed && same && st.Typing && !st.Navigation && !st.Enter && !direct &&
                 last.SelectionLength == 0 && nonEmptySelection(snap)) {
        // An input method that shows its composition as a selection.
        level = 0;
        dirty = true;
        selectArmed = true;
      } else if (selectionMoved || (newActivity && !(same && st.Navigation))) {
        allowed = selectionMoved && selectionGesture;
        level = 0;
        if (newActivity && st.Typing && !st.Navigation && !st.Enter && same && !selectionMoved) typedAfter = true;
        if (!st.Typing && (!st.Mouse || same)) armed = dirty = false;
      }
    }
    if (pending && !changed && nonEmptySelection(snap)) selectArmed = true;
  }

  if (!newField && typingRecent) typingVersion = st.Version;
  last = snap;
  lastVersion = st.Version;
  lastAt = now;

  Answer a;
  a.allowed = allowed;
  if (snap.CompositionKnown) return a;
  if (inserted || activity::EligibleAt(snap.PID, line(), direct, lang, now, st, t.ActivityWindow) ||
      activity::EligibleSelectionAt(snap.PID, selectionLength, now, t.ActivityWindow, st)) {
    a.previewReady = true;
  } else if (level != 0) {
    a.previewReady = activity::Final(line(), direct, lang, level, false);
  }
  return a;
}

bool Preview(bool direct, std::string_view lang, base::TimePoint now, const Input& input) {
  const Snapshot& snap = input.Snapshot;
  if (snap.CompositionKnown) return false;
  const std::int64_t selectionLength = snap.SelectionKnown ? snap.SelectionLength : 0;
  return activity::EligibleAt(snap.PID, capture::CaretLine(snap), direct, lang, now, input.State,
                              input.Timing.ActivityWindow) ||
         activity::EligibleSelectionAt(snap.PID, selectionLength, now, input.Timing.ActivityWindow, input.State);
}

bool LonelyURL(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty() || trimmed.find_first_of(" \t\r\n") != std::string_view::npos) return false;
  std::string s(trimmed);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::size_t scheme = s.find("://");
  if (scheme != std::string::npos && scheme >= 1 && scheme <= 10 &&
      s.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+.-") >= scheme) {
    return true;
  }
  return s.starts_with("www.") || s.starts_with("about:") || (s.starts_with("file:") && s.size() >= 5);
}

}  // namespace quillmere::trigger
