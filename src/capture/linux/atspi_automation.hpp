#pragma once

// The accessibility service of capture on Linux: the focused field followed through AT-SPI,
// offered as the Automation, Element, text pattern and text ranges that the readers and the
// writer use. Ranges count characters inside and UTF-16 code units where they hand lengths out.

#include <memory>

#include "capture/linux/atspi.hpp"
#include "capture/ports.hpp"

namespace quillmere::capture::linux_atspi {

class AtspiAutomation : public capture::Automation {
 public:
  explicit AtspiAutomation(std::unique_ptr<Tracker> tracker) : tracker_(std::move(tracker)) {}

  capture::Result<std::unique_ptr<capture::Element>> FocusedElement() override;
  void SetDeadline(std::optional<base::TimePoint> deadline) override;
  void Service(base::Duration timeout) override;
  void Wake() override;

  Tracker& Focus() { return *tracker_; }

 private:
  std::unique_ptr<Tracker> tracker_;
};

// Connects to the accessibility bus and starts following the focus, on the calling thread (the
// capture worker's), which then makes every call.
capture::Result<std::unique_ptr<capture::Automation>> StartAtspi();

// One field, as the readers see it. Its ranges share what was read of its text during one
// request.
class AtspiElement : public capture::Element {
 public:
  explicit AtspiElement(Field field);

  capture::Result<std::int32_t> ProcessId() override;
  capture::Result<std::string> Key() override;
  capture::Result<capture::FieldKind> Kind() override;
  capture::Result<std::string> RoleLabel() override;
  capture::Result<bool> IsPassword() override;
  capture::Result<bool> IsReadOnly() override;
  capture::Result<Rect> BoundingRectangle() override;
  capture::Result<std::string> ClassName() override;
  capture::Result<std::string> FrameworkId() override;
  capture::Result<std::string> Name() override;
  capture::Result<std::string> HelpText() override;
  capture::Result<capture::WindowHandle> NativeWindow() override;
  std::unique_ptr<capture::TextEditPattern> TextEdit() override;
  std::unique_ptr<capture::ValuePattern> Value() override;
  std::unique_ptr<capture::TextPattern> Text() override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// A range of a field's text between two character offsets, end exclusive.
class AtspiTextRange : public capture::TextRange {
 public:
  AtspiTextRange(std::shared_ptr<AtspiElement::Shared> shared, int start, int end)
      : shared_(std::move(shared)), start_(start), end_(end) {}

  capture::Result<std::unique_ptr<capture::TextRange>> Clone() const override;
  capture::Result<int> CompareEndpoints(capture::Endpoint endpoint, const capture::TextRange& other,
                                        capture::Endpoint otherEndpoint) const override;
  capture::Result<void> ExpandToEnclosingUnit(capture::TextUnit unit) override;
  capture::Result<std::vector<double>> BoundingRectangles() const override;
  capture::Result<std::string> Text(int maxLength) const override;
  capture::Result<int> MoveEndpointByUnit(capture::Endpoint endpoint, capture::TextUnit unit, int count) override;
  capture::Result<void> MoveEndpointByRange(capture::Endpoint endpoint, const capture::TextRange& other,
                                            capture::Endpoint otherEndpoint) override;
  capture::Result<int> Move(capture::TextUnit unit, int count) override;
  capture::Result<void> Select() override;
  capture::Result<bool> Replace(std::string_view text) override;

  int Start() const { return start_; }
  int End() const { return end_; }

 private:
  int& at(capture::Endpoint endpoint) { return endpoint == capture::Endpoint::Start ? start_ : end_; }
  int at(capture::Endpoint endpoint) const { return endpoint == capture::Endpoint::Start ? start_ : end_; }

  std::shared_ptr<AtspiElement::Shared> shared_;
  int start_ = 0;
  int end_ = 0;
};

}  // namespace quillmere::capture::linux_atspi
