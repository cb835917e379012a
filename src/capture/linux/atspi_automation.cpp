#include "capture/linux/atspi_automation.hpp"

#include <algorithm>
#include <utility>

#include "base/text.hpp"

namespace quillmere::capture::linux_atspi {

using capture::Endpoint;
using capture::TextUnit;

// What the ranges of one element share: the field, and its whole text once it has been read in
// this request (a write forgets it).
struct AtspiElement::Shared {
  explicit Shared(Field f) : field(std::move(f)) {}

  Field field;
  std::optional<std::string> all;
  // Where each character of all starts, and its end: offsets become bytes without a walk.
  std::vector<std::uint32_t> starts;

  capture::Result<std::string> All() {
    if (!all) {
      auto text = field.Text(0, -1);
      if (!text) return std::unexpected(text.error());
      all = std::move(*text);
      starts.clear();
      starts.reserve(all->size() + 1);
      for (std::size_t i = 0; i < all->size(); i += base::DecodeRune(*all, i).second) {
        starts.push_back(static_cast<std::uint32_t>(i));
      }
      starts.push_back(static_cast<std::uint32_t>(all->size()));
    }
    return *all;
  }
  void Forget() {
    all.reset();
    starts.clear();
  }
  capture::Result<int> Count() {
    if (auto text = All(); !text) return std::unexpected(text.error());
    return static_cast<int>(starts.size() - 1);
  }
  capture::Result<std::string> Slice(int start, int end) {
    if (!all) return field.Text(start, end);
    std::size_t from = byteOf(start), to = byteOf(std::max(start, end));
    return all->substr(from, to - from);
  }
  // The byte where a character starts (the end for offsets past it); all must have been read.
  std::size_t byteOf(int characters) const {
    if (characters <= 0 || starts.empty()) return 0;
    return starts[std::min(static_cast<std::size_t>(characters), starts.size() - 1)];
  }
};

namespace {

// The paragraph around an offset: the text between line feeds, with its own line feed.
Span paragraphAround(const AtspiElement::Shared& shared, int offset) {
  std::string_view all = *shared.all;
  std::size_t at = shared.byteOf(std::max(offset, 0));
  std::size_t begin = at == 0 ? std::string_view::npos : all.rfind('\n', at - 1);
  begin = begin == std::string_view::npos ? 0 : begin + 1;
  std::size_t end = all.find('\n', at);
  end = end == std::string_view::npos ? all.size() : end + 1;
  auto characterAt = [&](std::size_t byte) {
    auto it = std::lower_bound(shared.starts.begin(), shared.starts.end(), static_cast<std::uint32_t>(byte));
    return static_cast<int>(it - shared.starts.begin());
  };
  Span span;
  span.start = characterAt(begin);
  span.end = characterAt(end);
  span.text = std::string(all.substr(begin, end - begin));
  return span;
}

// The text cut to at most maxLength UTF-16 code units, at a character's edge.
std::string cutUTF16(std::string text, int maxLength) {
  // No text has more UTF-16 code units than bytes.
  if (maxLength >= 0 && text.size() <= static_cast<std::size_t>(maxLength)) return text;
  std::int64_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto [c, n] = base::DecodeRune(text, i);
    units += c > 0xFFFF ? 2 : 1;
    if (units > maxLength) {
      text.resize(i);
      break;
    }
    i += n;
  }
  return text;
}

bool endsInBreak(std::string_view text) { return !text.empty() && (text.back() == '\n' || text.back() == '\r'); }

const AtspiTextRange* sameField(const capture::TextRange& other) { return dynamic_cast<const AtspiTextRange*>(&other); }

capture::Error otherField() { return capture::Error::Platform("AT-SPI: the range belongs to another field"); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Automation

capture::Result<std::unique_ptr<capture::Element>> AtspiAutomation::FocusedElement() {
  auto focused = tracker_->Focused();
  if (!focused) return std::unexpected(focused.error());
  if (!*focused) return std::unique_ptr<capture::Element>();
  return std::unique_ptr<capture::Element>(std::make_unique<AtspiElement>(std::move(**focused)));
}

void AtspiAutomation::SetDeadline(std::optional<base::TimePoint> deadline) { tracker_->SetDeadline(deadline); }

void AtspiAutomation::Service(base::Duration timeout) { tracker_->Service(timeout); }

void AtspiAutomation::Wake() { tracker_->Wake(); }

capture::Result<std::unique_ptr<capture::Automation>> StartAtspi() {
  auto tracker = Tracker::Start();
  if (!tracker) return std::unexpected(tracker.error());
  return std::unique_ptr<capture::Automation>(std::make_unique<AtspiAutomation>(std::move(*tracker)));
}

// ---------------------------------------------------------------------------------------------
// Element

AtspiElement::AtspiElement(Field field) : shared_(std::make_shared<Shared>(std::move(field))) {}

capture::Result<std::int32_t> AtspiElement::ProcessId() { return shared_->field.ProcessId(); }

capture::Result<std::string> AtspiElement::Key() { return shared_->field.Key(); }

capture::Result<capture::FieldKind> AtspiElement::Kind() {
  auto kind = shared_->field.FieldKind();
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case linux_atspi::Kind::Entry:
    case linux_atspi::Kind::Password:
    case linux_atspi::Kind::Text:
    case linux_atspi::Kind::Paragraph:
      return capture::FieldKind::Edit;
    case linux_atspi::Kind::Document:
    case linux_atspi::Kind::Section:
      return capture::FieldKind::Document;
    case linux_atspi::Kind::ComboBox:
      return capture::FieldKind::ComboBox;
    case linux_atspi::Kind::Terminal:
      return capture::FieldKind::Terminal;
    case linux_atspi::Kind::Other:
      break;
  }
  return capture::FieldKind::Other;
}

capture::Result<std::string> AtspiElement::RoleLabel() {
  auto role = shared_->field.RoleName();
  if (!role) return std::unexpected(role.error());
  return "AT-SPI:" + *role;
}

capture::Result<bool> AtspiElement::IsPassword() {
  auto kind = shared_->field.FieldKind();
  if (!kind) return std::unexpected(kind.error());
  return *kind == linux_atspi::Kind::Password;
}

capture::Result<bool> AtspiElement::IsReadOnly() {
  auto states = shared_->field.StateSet();
  if (!states) return std::unexpected(states.error());
  return states->readOnly;
}

capture::Result<Rect> AtspiElement::BoundingRectangle() { return shared_->field.Extents(); }

capture::Result<std::string> AtspiElement::ClassName() { return shared_->field.ClassAttribute(); }

capture::Result<std::string> AtspiElement::FrameworkId() {
  auto toolkit = shared_->field.Toolkit();
  if (!toolkit) return std::unexpected(toolkit.error());
  if (*toolkit == "Chromium") return std::string("Chrome");
  return *toolkit;
}

capture::Result<std::string> AtspiElement::Name() { return shared_->field.Name(); }

capture::Result<std::string> AtspiElement::HelpText() { return shared_->field.Description(); }

capture::Result<capture::WindowHandle> AtspiElement::NativeWindow() { return capture::WindowHandle{0}; }

std::unique_ptr<capture::TextEditPattern> AtspiElement::TextEdit() { return nullptr; }

namespace {

class EntryValue : public capture::ValuePattern {
 public:
  explicit EntryValue(std::shared_ptr<AtspiElement::Shared> shared) : shared_(std::move(shared)) {}
  capture::Result<std::string> Value() override { return shared_->All(); }

 private:
  std::shared_ptr<AtspiElement::Shared> shared_;
};

class TextOfField : public capture::TextPattern {
 public:
  explicit TextOfField(std::shared_ptr<AtspiElement::Shared> shared) : shared_(std::move(shared)) {}

  capture::Result<std::vector<std::unique_ptr<capture::TextRange>>> Selection() override {
    std::vector<std::unique_ptr<capture::TextRange>> out;
    auto selections = shared_->field.Selections();
    if (!selections) return std::unexpected(selections.error());
    for (const auto& s : *selections) out.push_back(std::make_unique<AtspiTextRange>(shared_, s.start, s.end));
    if (out.empty()) {
      auto caret = shared_->field.CaretOffset();
      if (!caret) return std::unexpected(caret.error());
      if (*caret < 0) return out;
      out.push_back(std::make_unique<AtspiTextRange>(shared_, *caret, *caret));
    }
    return out;
  }

  capture::Result<std::unique_ptr<capture::TextRange>> DocumentRange() override {
    auto count = shared_->Count();
    if (!count) return std::unexpected(count.error());
    return std::unique_ptr<capture::TextRange>(std::make_unique<AtspiTextRange>(shared_, 0, *count));
  }

 private:
  std::shared_ptr<AtspiElement::Shared> shared_;
};

}  // namespace

std::unique_ptr<capture::ValuePattern> AtspiElement::Value() {
  auto kind = shared_->field.FieldKind();
  if (!kind || *kind != linux_atspi::Kind::Entry || !shared_->field.OffersText()) return nullptr;
  return std::make_unique<EntryValue>(shared_);
}

std::unique_ptr<capture::TextPattern> AtspiElement::Text() {
  if (!shared_->field.OffersText()) return nullptr;
  return std::make_unique<TextOfField>(shared_);
}

// ---------------------------------------------------------------------------------------------
// Text ranges

capture::Result<std::unique_ptr<capture::TextRange>> AtspiTextRange::Clone() const {
  return std::unique_ptr<capture::TextRange>(std::make_unique<AtspiTextRange>(shared_, start_, end_));
}

capture::Result<int> AtspiTextRange::CompareEndpoints(Endpoint endpoint, const capture::TextRange& other,
                                                      Endpoint otherEndpoint) const {
  const auto* range = sameField(other);
  if (!range) return std::unexpected(otherField());
  return at(endpoint) - range->at(otherEndpoint);
}

capture::Result<void> AtspiTextRange::ExpandToEnclosingUnit(TextUnit unit) {
  switch (unit) {
    case TextUnit::Character: {
      auto count = shared_->Count();
      if (!count) return std::unexpected(count.error());
      end_ = std::min(start_ + 1, *count);
      return {};
    }
    case TextUnit::Word:  // words are not told apart here: their line stands for them
    case TextUnit::Line: {
      auto line = shared_->field.LineAt(start_);
      if (!line) return std::unexpected(line.error());
      start_ = line->start;
      end_ = line->end;
      return {};
    }
    case TextUnit::Paragraph: {
      auto all = shared_->All();
      if (!all) return std::unexpected(all.error());
      auto paragraph = paragraphAround(*shared_, start_);
      start_ = paragraph.start;
      end_ = paragraph.end;
      return {};
    }
    case TextUnit::Format:
    case TextUnit::Page:
    case TextUnit::Document: {
      auto count = shared_->Count();
      if (!count) return std::unexpected(count.error());
      start_ = 0;
      end_ = *count;
      return {};
    }
  }
  return {};
}

capture::Result<std::vector<double>> AtspiTextRange::BoundingRectangles() const {
  Field& field = shared_->field;
  std::vector<double> out;
  auto add = [&](const Rect& r) { out.insert(out.end(), {r.X, r.Y, r.Width, r.Height}); };
  if (start_ == end_) {
    // An empty range is a caret: a rectangle one pixel wide.
    auto caret = field.CaretRectangle(start_);
    if (!caret) return std::unexpected(caret.error());
    add(*caret);
    return out;
  }
  auto text = shared_->Slice(start_, end_);
  if (!text) return std::unexpected(text.error());
  // One rectangle for each line of the range, line breaks left out.
  int lineStart = start_, offset = start_;
  auto flush = [&](int lineEnd) {
    if (lineEnd > lineStart) {
      if (auto r = field.RangeExtents(lineStart, lineEnd)) add(*r);
    }
  };
  for (std::size_t i = 0; i < text->size();) {
    auto [c, n] = base::DecodeRune(*text, i);
    if (c == U'\n' || c == U'\r') {
      flush(offset);
      lineStart = offset + 1;
    }
    ++offset;
    i += n;
  }
  flush(offset);
  if (out.empty()) return std::unexpected(capture::Error::Platform("AT-SPI: the range has no place on the screen"));
  return out;
}

capture::Result<std::string> AtspiTextRange::Text(int maxLength) const {
  auto text = shared_->Slice(start_, end_);
  if (!text) return text;
  return cutUTF16(std::move(*text), maxLength);
}

capture::Result<int> AtspiTextRange::MoveEndpointByUnit(Endpoint endpoint, TextUnit unit, int count) {
  int& pos = at(endpoint);
  int moved = 0;
  auto total = shared_->Count();
  if (!total) return std::unexpected(total.error());
  switch (unit) {
    case TextUnit::Character: {
      int to = std::clamp(pos + count, 0, *total);
      moved = to - pos;
      pos = to;
      break;
    }
    case TextUnit::Word:
    case TextUnit::Line:
    case TextUnit::Paragraph: {
      auto all = shared_->All();
      if (!all) return std::unexpected(all.error());
      auto around = [&](int offset) -> capture::Result<Span> {
        if (unit == TextUnit::Paragraph) return paragraphAround(*shared_, offset);
        return shared_->field.LineAt(offset);
      };
      for (; moved < count; ++moved) {
        auto unitAt = around(pos);
        if (!unitAt) return std::unexpected(unitAt.error());
        if (unitAt->end <= pos || (unitAt->end >= *total && !endsInBreak(unitAt->text))) {
          if (pos < *total) pos = *total, ++moved;
          break;
        }
        pos = unitAt->end;
      }
      for (; moved > count; --moved) {
        if (pos <= 0) break;
        auto unitAt = around(pos);
        if (!unitAt) return std::unexpected(unitAt.error());
        if (unitAt->start < pos) {
          pos = unitAt->start;
          continue;
        }
        auto before = around(pos - 1);
        if (!before) return std::unexpected(before.error());
        pos = before->start;
      }
      break;
    }
    case TextUnit::Format:
    case TextUnit::Page:
    case TextUnit::Document: {
      int to = count > 0 ? *total : count < 0 ? 0 : pos;
      moved = to == pos ? 0 : (count > 0 ? 1 : -1);
      pos = to;
      break;
    }
  }
  if (start_ > end_) {
    if (endpoint == Endpoint::Start) {
      end_ = start_;
    } else {
      start_ = end_;
    }
  }
  return moved;
}

capture::Result<void> AtspiTextRange::MoveEndpointByRange(Endpoint endpoint, const capture::TextRange& other,
                                                          Endpoint otherEndpoint) {
  const auto* range = sameField(other);
  if (!range) return std::unexpected(otherField());
  at(endpoint) = range->at(otherEndpoint);
  if (start_ > end_) {
    if (endpoint == Endpoint::Start) {
      end_ = start_;
    } else {
      start_ = end_;
    }
  }
  return {};
}

capture::Result<int> AtspiTextRange::Move(TextUnit unit, int count) {
  // The range becomes the unit count units away from the one it starts in.
  end_ = start_;
  if (unit != TextUnit::Character) {
    if (auto expanded = ExpandToEnclosingUnit(unit); !expanded) return std::unexpected(expanded.error());
    end_ = start_;
  }
  auto moved = MoveEndpointByUnit(Endpoint::Start, unit, count);
  if (!moved) return moved;
  end_ = start_;
  if (unit == TextUnit::Character) {
    (void)MoveEndpointByUnit(Endpoint::End, unit, 1);
  } else if (auto expanded = ExpandToEnclosingUnit(unit); !expanded) {
    return std::unexpected(expanded.error());
  }
  return *moved;
}

capture::Result<void> AtspiTextRange::Select() { return shared_->field.Select(start_, end_); }

capture::Result<bool> AtspiTextRange::Replace(std::string_view text) {
  auto replaced = shared_->field.Replace(start_, end_, text);
  if (replaced && *replaced) {
    shared_->Forget();
    end_ = start_ + static_cast<int>(base::CodePoints(text));
  }
  return replaced;
}

}  // namespace quillmere::capture::linux_atspi
