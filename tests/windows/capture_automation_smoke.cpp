// The accessibility adapter of capture under Wine: starting UI Automation fails cleanly where the
// system lacks it, Notepad's Edit control is read through MSAA, and a console's screen buffer is
// read row by row around its cursor.

#include <windows.h>

#include <objbase.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/windows/automation.hpp"
#include "capture/windows/automation_parts.hpp"
#include "capture/windows/com.hpp"
#include "capture/windows/uia.hpp"
#include "smoke.hpp"

namespace {

using namespace quillmere;
using capture::Endpoint;
using capture::TextUnit;

std::string errorText(const capture::Error& e) { return e.key.empty() ? e.message : e.key + " (" + e.message + ")"; }

void startAutomation() {
  // On a thread of its own, as the capture worker does it.
  bool returned = false;
  std::optional<capture::Error> failed;
  std::thread worker([&] {
    auto started = capture::StartWindowsAutomation();
    if (started) {
      smoke::Note("UI Automation is available here");
      smoke::Check((*started)->FocusedElement().has_value(), "the focused element can be asked for");
    } else {
      failed = started.error();
    }
    returned = true;
  });
  worker.join();
  if (!smoke::Check(returned, "UI Automation start returns") || !failed) return;
  smoke::Note("start: " + errorText(*failed));
  // The catalogs are not built here, so the error's text is its key; the system's answer:
  void* object = nullptr;
  const HRESULT hr = CoCreateInstance(capture::uia::kClassAutomation, nullptr, CLSCTX_INPROC_SERVER,
                                      capture::uia::kIIDAutomation, &object);
  smoke::Note("CoCreateInstance(CUIAutomation): HRESULT 0x" + capture::windows::HexResult(hr, true));
  if (object != nullptr) static_cast<IUnknown*>(object)->Release();
  smoke::Check(failed->Is("error.uiaInit"), "without UI Automation the start fails with error.uiaInit");
}

// An element of UI Automation made here, standing for a provider: UI Automation itself is missing
// under Wine, so the adapter's side of its calls (arrays, strings, errors, time limits, the
// classification of fields) is driven through this.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"  // COM objects, released and never deleted

// A text range of a provider that answers GetText with its whole text, whatever length is asked.
class FakeRange : public capture::uia::IUIAutomationTextRange {
 public:
  std::wstring text = L"hello world";
  std::vector<double> rectangles{1, 2, 30, 14, 1, 16, 20, 14};

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    *out = IsEqualIID(iid, IID_IUnknown) ? this : nullptr;
    return *out != nullptr ? S_OK : E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  // A provider that gives no clone.
  HRESULT STDMETHODCALLTYPE Clone(capture::uia::IUIAutomationTextRange** out) override {
    *out = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Compare(capture::uia::IUIAutomationTextRange*, BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CompareEndpoints(capture::uia::TextPatternRangeEndpoint,
                                             capture::uia::IUIAutomationTextRange*,
                                             capture::uia::TextPatternRangeEndpoint, int* out) override {
    *out = -3;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ExpandToEnclosingUnit(capture::uia::TextUnit) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE FindAttribute(int, VARIANT, BOOL, capture::uia::IUIAutomationTextRange**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE FindText(BSTR, BOOL, BOOL, capture::uia::IUIAutomationTextRange**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetAttributeValue(int, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetBoundingRectangles(SAFEARRAY** out) override {
    *out = SafeArrayCreateVector(VT_R8, 0, static_cast<ULONG>(rectangles.size()));
    for (LONG i = 0; i < static_cast<LONG>(rectangles.size()); ++i) {
      SafeArrayPutElement(*out, &i, &rectangles[static_cast<std::size_t>(i)]);
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetEnclosingElement(capture::uia::IUIAutomationElement**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetText(int, BSTR* out) override {
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Move(capture::uia::TextUnit, int, int*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE MoveEndpointByUnit(capture::uia::TextPatternRangeEndpoint, capture::uia::TextUnit, int,
                                               int*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE MoveEndpointByRange(capture::uia::TextPatternRangeEndpoint,
                                                capture::uia::IUIAutomationTextRange*,
                                                capture::uia::TextPatternRangeEndpoint) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Select() override { return E_NOTIMPL; }
};

// Two selected ranges.
class FakeRanges : public capture::uia::IUIAutomationTextRangeArray {
 public:
  FakeRange ranges[2];

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE get_Length(int* out) override {
    *out = 2;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetElement(int index, capture::uia::IUIAutomationTextRange** out) override {
    *out = &ranges[index];
    return S_OK;
  }
};

// A Text pattern with two selected ranges and no document range.
class FakeText : public capture::uia::IUIAutomationTextPattern {
 public:
  FakeRanges selection;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    const bool known = IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, capture::uia::kIIDTextPattern);
    *out = known ? this : nullptr;
    return known ? S_OK : E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE RangeFromPoint(POINT, capture::uia::IUIAutomationTextRange**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RangeFromChild(capture::uia::IUIAutomationElement*,
                                           capture::uia::IUIAutomationTextRange**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetSelection(capture::uia::IUIAutomationTextRangeArray** out) override {
    *out = &selection;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetVisibleRanges(capture::uia::IUIAutomationTextRangeArray**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_DocumentRange(capture::uia::IUIAutomationTextRange** out) override {
    *out = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_SupportedTextSelection(int*) override { return E_NOTIMPL; }
};

class FakeElement : public capture::uia::IUIAutomationElement {
 public:
  int controlType = 50004;
  std::wstring className = L"Edit";
  std::wstring name;
  std::vector<int> runtimeId{42, 1234, 5};
  VARTYPE runtimeIdType = VT_I4;
  bool noRuntimeId = false;
  HRESULT failure = S_OK;  // the answer of every property when not S_OK
  HWND window = nullptr;
  IUnknown* textPattern = nullptr;
  int calls = 0;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    *out = IsEqualIID(iid, IID_IUnknown) ? this : nullptr;
    return *out != nullptr ? S_OK : E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  HRESULT STDMETHODCALLTYPE SetFocus() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRuntimeId(SAFEARRAY** out) override {
    if (HRESULT hr = answer(); hr != S_OK) return hr;
    *out = nullptr;
    if (noRuntimeId) return S_OK;
    *out = SafeArrayCreateVector(runtimeIdType, 0, static_cast<ULONG>(runtimeId.size()));
    for (LONG i = 0; i < static_cast<LONG>(runtimeId.size()); ++i) {
      SafeArrayPutElement(*out, &i, &runtimeId[static_cast<std::size_t>(i)]);
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE FindFirst(int, capture::uia::IUIAutomationCondition*,
                                      capture::uia::IUIAutomationElement**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE FindAll(int, capture::uia::IUIAutomationCondition*,
                                    capture::uia::IUIAutomationElementArray**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE FindFirstBuildCache(int, capture::uia::IUIAutomationCondition*,
                                                capture::uia::IUIAutomationCacheRequest*,
                                                capture::uia::IUIAutomationElement**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE FindAllBuildCache(int, capture::uia::IUIAutomationCondition*,
                                              capture::uia::IUIAutomationCacheRequest*,
                                              capture::uia::IUIAutomationElementArray**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE BuildUpdatedCache(capture::uia::IUIAutomationCacheRequest*,
                                              capture::uia::IUIAutomationElement**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetCurrentPropertyValue(int, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCurrentPropertyValueEx(int, BOOL, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCachedPropertyValue(int, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCachedPropertyValueEx(int, BOOL, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCurrentPatternAs(int, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCachedPatternAs(int, REFIID, void**) override { return E_NOTIMPL; }
  // A Text pattern when one is given; no other pattern.
  HRESULT STDMETHODCALLTYPE GetCurrentPattern(int id, IUnknown** out) override {
    *out = id == capture::uia::kPatternText ? textPattern : nullptr;
    return answer();
  }
  HRESULT STDMETHODCALLTYPE GetCachedPattern(int, IUnknown**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCachedParent(capture::uia::IUIAutomationElement**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCachedChildren(capture::uia::IUIAutomationElementArray**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentProcessId(int* out) override {
    *out = 4321;
    return answer();
  }
  HRESULT STDMETHODCALLTYPE get_CurrentControlType(int* out) override {
    *out = controlType;
    return answer();
  }
  HRESULT STDMETHODCALLTYPE get_CurrentLocalizedControlType(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentName(BSTR* out) override { return text(name, out); }
  HRESULT STDMETHODCALLTYPE get_CurrentAcceleratorKey(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentAccessKey(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentHasKeyboardFocus(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentIsKeyboardFocusable(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentIsEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentAutomationId(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentClassName(BSTR* out) override { return text(className, out); }
  HRESULT STDMETHODCALLTYPE get_CurrentHelpText(BSTR* out) override { return text(L"", out); }
  HRESULT STDMETHODCALLTYPE get_CurrentCulture(int*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentIsControlElement(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentIsContentElement(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentIsPassword(BOOL* out) override {
    *out = FALSE;
    return answer();
  }
  HRESULT STDMETHODCALLTYPE get_CurrentNativeWindowHandle(capture::uia::UiaHwnd* out) override {
    *out = window;
    return answer();
  }
  HRESULT STDMETHODCALLTYPE get_CurrentItemType(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentIsOffscreen(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentOrientation(int*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentFrameworkId(BSTR* out) override { return text(L"Win32", out); }
  HRESULT STDMETHODCALLTYPE get_CurrentIsRequiredForForm(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentItemStatus(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentBoundingRectangle(RECT* out) override {
    *out = RECT{10, 20, 110, 45};
    return answer();
  }

 private:
  HRESULT answer() {
    ++calls;
    return failure;
  }
  HRESULT text(const std::wstring& value, BSTR* out) {
    *out = SysAllocStringLen(value.data(), static_cast<UINT>(value.size()));
    return answer();
  }
};
#pragma GCC diagnostic pop

std::unique_ptr<capture::Element> elementOver(FakeElement& fake, capture::windows::SharedLimits limits = nullptr) {
  if (!limits) limits.reset(new capture::windows::Limits());
  fake.AddRef();
  return capture::windows::ElementOf(capture::windows::ComRef<capture::uia::IUIAutomationElement>(&fake),
                                     std::move(limits));
}

void elementsOfUiAutomation(HWND edit) {
  {
    FakeElement fake;
    auto element = elementOver(fake);
    auto key = element->Key();
    smoke::Check(key && *key == "[42 1234 5]", "an element's key is its runtime id in brackets");
    auto role = element->RoleLabel();
    smoke::Check(role && *role == "UIA:50004", "its role label is UIA: and the control type");
    auto pid = element->ProcessId();
    smoke::Check(pid && *pid == 4321, "its process is the provider's");
    auto bounds = element->BoundingRectangle();
    smoke::Check(bounds && bounds->X == 10 && bounds->Y == 20 && bounds->Width == 100 && bounds->Height == 25,
                 "its rectangle is left, top, width and height");
    smoke::Check(element->Text() == nullptr && element->Value() == nullptr && element->TextEdit() == nullptr,
                 "patterns the provider lacks are absent");
    auto readOnly = element->IsReadOnly();
    smoke::Check(readOnly && !*readOnly, "without a Value pattern a field counts as writable");
    smoke::Check(element->Legacy() == nullptr,
                 "without a window nor a LegacyIAccessible pattern there is no MSAA view");
  }
  {
    FakeText provided;
    FakeElement fake;
    fake.textPattern = &provided;
    auto text = elementOver(fake)->Text();
    auto selection = text ? text->Selection() : capture::Result<std::vector<std::unique_ptr<capture::TextRange>>>();
    smoke::Check(selection && selection->size() == 2, "a Text pattern gives every selected range");
    auto document = text ? text->DocumentRange() : capture::Result<std::unique_ptr<capture::TextRange>>();
    smoke::Check(document && *document == nullptr, "a missing document range is none, not an error");
    if (selection && selection->size() == 2) {
      capture::TextRange& range = *(*selection)[0];
      auto cut = range.Text(5);
      smoke::Check(cut && *cut == "hello", "a range's text is cut to the length asked for");
      auto rectangles = range.BoundingRectangles();
      smoke::Check(rectangles && *rectangles == provided.selection.ranges[0].rectangles,
                   "a range's rectangles are its array of numbers");
      auto order = range.CompareEndpoints(Endpoint::Start, *(*selection)[1], Endpoint::End);
      smoke::Check(order && *order == -3, "endpoints of two ranges are compared by the provider");
      auto console = capture::ConsoleTextPattern(static_cast<std::int32_t>(GetCurrentProcessId()));
      smoke::Check(!console, "this process, without a console, has no console text");
      smoke::Check(!range.Clone(), "a clone the provider does not give is an error");
    }
  }
  {
    // Without the LegacyIAccessible pattern, the element's own window is asked through MSAA.
    FakeElement fake;
    fake.window = edit;
    auto legacy = elementOver(fake)->Legacy();
    auto role = legacy ? legacy->Role() : capture::Result<int>(0);
    smoke::Check(role && *role == capture::kRoleSystemText, "an element with a window falls back on its MSAA object");
  }

  struct Classified {
    int controlType;
    const wchar_t* className;
    capture::FieldKind kind;
    capture::FieldQuirk quirk;
  };
  using K = capture::FieldKind;
  using Q = capture::FieldQuirk;
  const Classified table[] = {
      {50004, L"Edit", K::Edit, Q::None},
      {50030, L"RICHEDIT50W", K::Document, Q::None},
      {50003, L"ComboBox", K::ComboBox, Q::None},
      {50000, L"Button", K::Other, Q::None},
      {50030, L"TermControl", K::Terminal, Q::None},
      {50033, L"ConsoleWindowClass", K::Terminal, Q::None},
      {50004, L"xterm-helper-textarea", K::Edit, Q::BrowserTerminal},
      {50004, L"native-edit-context", K::Edit, Q::ScreenReaderOnly},
      {50004, L"inputarea monaco-mouse-cursor-text", K::Edit, Q::ScreenReaderOnly},
      {50030, L"xterm-helper-textarea", K::Document, Q::None},
  };
  bool allClassified = true;
  for (const auto& c : table) {
    FakeElement fake;
    fake.controlType = c.controlType;
    fake.className = c.className;
    auto element = elementOver(fake);
    auto kind = element->Kind();
    if (!kind || *kind != c.kind || element->Quirk() != c.quirk) {
      allClassified = false;
      smoke::Note("misclassified: " + std::to_string(c.controlType) + " " + base::Narrow(c.className));
    }
  }
  smoke::Check(allClassified, "fields are classified by control type and class name");

  {
    FakeElement fake;
    fake.runtimeId.assign(257, 7);
    auto tooLong = elementOver(fake)->Key();
    fake.runtimeId.clear();
    auto empty = elementOver(fake)->Key();
    fake.noRuntimeId = true;
    auto missing = elementOver(fake)->Key();
    fake.noRuntimeId = false;
    fake.runtimeId.assign(2, 0);
    fake.runtimeIdType = VT_R4;
    auto floats = elementOver(fake)->Key();
    smoke::Check(!floats && floats.error().message == "invalid array", "a runtime id of other than integers fails");
    smoke::Check(!tooLong && tooLong.error().message == "invalid array bounds", "a runtime id over 256 numbers fails");
    smoke::Check(empty && empty->empty(), "an empty runtime id gives an empty key");
    smoke::Check(!missing && missing.error().message == "missing runtime ID", "no runtime id fails");
  }
  {
    FakeElement fake;
    fake.name.assign(100000, L'a');
    auto longest = elementOver(fake)->Name();
    fake.name.push_back(L'a');
    auto tooLong = elementOver(fake)->Name();
    smoke::Check(longest && longest->size() == 100000 && tooLong && tooLong->empty(),
                 "strings of up to 100,000 units are kept, longer ones count as empty");
  }
  {
    FakeElement fake;
    fake.failure = E_ACCESSDENIED;
    auto pid = elementOver(fake)->ProcessId();
    smoke::Check(!pid && pid.error().message == "UI Automation HRESULT 0x80070005",
                 "a failing call gives its HRESULT in eight lower-case digits");
  }
  {
    FakeElement fake;
    capture::windows::SharedLimits limits(new capture::windows::Limits());
    auto element = elementOver(fake, limits);
    limits->deadline = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
    const bool failed = !element->ProcessId() && !element->Key() && !element->Name() && element->Text() == nullptr;
    smoke::Check(failed && fake.calls == 0, "after the request's time limit every call fails without asking");
    limits->deadline.reset();
    smoke::Check(element->ProcessId().has_value(), "without a limit the element answers again");
  }
}

void notepadThroughMsaa() {
  HANDLE notepad = smoke::Start(L"notepad.exe");
  if (!smoke::Check(notepad != nullptr, "notepad starts")) return;
  const DWORD pid = GetProcessId(notepad);
  HWND top = nullptr;
  smoke::WaitFor([&] { return (top = smoke::TopWindowOf(pid, L"Notepad")) != nullptr; });
  HWND edit = top == nullptr ? nullptr : FindWindowExW(top, nullptr, L"Edit", nullptr);
  if (smoke::Check(edit != nullptr, "notepad has an Edit control")) {
    SetForegroundWindow(top);
    smoke::Check(smoke::WaitFor([&] { return GetForegroundWindow() == top; }), "notepad is in the foreground");
    SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"hello"));

    auto legacy = capture::MsaaLegacyFromWindow(reinterpret_cast<capture::WindowHandle>(edit));
    if (smoke::Check(legacy != nullptr, "the Edit control has an MSAA object")) {
      auto role = legacy->Role();
      smoke::Check(role && *role == capture::kRoleSystemText, "its role is text (42)");
      auto state = legacy->State();
      smoke::Check(state && (*state & (capture::kStateProtected | capture::kStateReadOnly)) == 0,
                   "it is neither protected nor read-only");
      auto value = legacy->Value();
      smoke::Check(value && *value == "hello", "its value is the text put into it");
      if (value && *value != "hello") smoke::Note("value: " + *value);

      // The state is asked afresh each time.
      SendMessageW(edit, EM_SETREADONLY, TRUE, 0);
      state = legacy->State();
      smoke::Check(state && (*state & capture::kStateReadOnly) != 0, "a read-only Edit reports the read-only state");
    }
    elementsOfUiAutomation(edit);
  }
  smoke::Check(capture::MsaaLegacyFromWindow(0) == nullptr, "no window has no MSAA object");
  smoke::Check(!capture::ConsoleTextPattern(static_cast<std::int32_t>(pid)),
               "a process without a console has no console text");
  TerminateProcess(notepad, 0);
  CloseHandle(notepad);
}

// Types text into a console's input as keys; "\r" is Enter.
bool typeInto(DWORD pid, const std::wstring& text) {
  if (!AttachConsole(pid)) return false;
  HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  bool ok = input != INVALID_HANDLE_VALUE;
  for (std::size_t i = 0; ok && i < text.size(); ++i) {
    INPUT_RECORD keys[2] = {};
    for (int k = 0; k < 2; ++k) {
      keys[k].EventType = KEY_EVENT;
      keys[k].Event.KeyEvent.bKeyDown = k == 0;
      keys[k].Event.KeyEvent.wRepeatCount = 1;
      keys[k].Event.KeyEvent.wVirtualKeyCode = text[i] == L'\r' ? VK_RETURN : 0;
      keys[k].Event.KeyEvent.uChar.UnicodeChar = text[i];
    }
    DWORD written = 0;
    ok = WriteConsoleInputW(input, keys, 2, &written) && written == 2;
  }
  if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
  FreeConsole();
  return ok;
}

std::string trimmed(std::string row) {
  while (!row.empty() && row.back() == ' ') row.pop_back();
  return row;
}

// One reading of a console, as the terminal reader goes through it: the caret's line, the
// caret's column in it, and the rows above.
struct ConsoleReading {
  std::unique_ptr<capture::TextPattern> pattern;
  std::unique_ptr<capture::TextRange> caret;
  std::unique_ptr<capture::TextRange> line;

  static std::optional<ConsoleReading> Of(std::int32_t pid) {
    ConsoleReading r;
    auto pattern = capture::ConsoleTextPattern(pid);
    if (!pattern) return std::nullopt;
    r.pattern = std::move(*pattern);
    auto selection = r.pattern->Selection();
    if (!selection || selection->size() != 1 || !(*selection)[0]) return std::nullopt;
    r.caret = std::move((*selection)[0]);
    auto line = r.caret->Clone();
    if (!line || !*line || !(*line)->ExpandToEnclosingUnit(TextUnit::Line)) return std::nullopt;
    r.line = std::move(*line);
    return r;
  }

  // The caret's row up to the caret.
  std::optional<std::string> Head() const {
    auto head = line->Clone();
    if (!head || !(*head)->MoveEndpointByRange(Endpoint::End, *caret, Endpoint::Start)) return std::nullopt;
    auto text = (*head)->Text(100001);
    if (!text) return std::nullopt;
    return *text;
  }

  // The row offset rows from the caret's, without its line break; nullopt when it cannot be had.
  std::optional<std::string> Row(int offset) const {
    auto clone = line->Clone();
    if (!clone || !*clone) return std::nullopt;
    if (offset != 0) {
      auto moved = (*clone)->Move(TextUnit::Line, offset);
      if (!moved || *moved != offset || !(*clone)->ExpandToEnclosingUnit(TextUnit::Line)) return std::nullopt;
    }
    auto text = (*clone)->Text(100001);
    if (!text || !text->ends_with("\r\n")) return std::nullopt;
    return text->substr(0, text->size() - 2);
  }
};

void consoleRows() {
  std::wstring commandLine = L"cmd.exe";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!smoke::Check(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr,
                                   nullptr, &startup, &process) != FALSE,
                    "cmd starts in a console of its own")) {
    return;
  }
  CloseHandle(process.hThread);
  const auto pid = static_cast<std::int32_t>(process.dwProcessId);
  auto head = [&]() -> std::optional<std::string> {
    auto reading = ConsoleReading::Of(pid);
    return reading ? reading->Head() : std::nullopt;
  };

  std::optional<std::string> prompt;
  smoke::WaitFor([&] { return (prompt = head()) && prompt->ends_with(">"); });
  if (!smoke::Check(prompt && prompt->ends_with(">"), "the console shows the prompt with the cursor behind it")) {
    TerminateProcess(process.hProcess, 0);
    CloseHandle(process.hProcess);
    return;
  }
  smoke::Note("prompt: " + *prompt);
  smoke::Check(GetConsoleWindow() == nullptr, "reading leaves this process detached from the console");

  // A command typed without Enter stands behind the prompt, up to the caret.
  std::optional<std::string> typed;
  smoke::Check(typeInto(process.dwProcessId, L"echo quill \u4f60\u597d") &&
                   smoke::WaitFor([&] { return (typed = head()) && *typed == *prompt + "echo quill 你好"; }),
               "the caret's row up to the caret is the prompt and the typed command, Chinese included");
  if (typed) smoke::Note("caret row: " + *typed);

  // Run it, then type a command longer than a row: it wraps onto the caret's row.
  const std::string longCommand = "echo " + std::string(90, 'x');
  smoke::Check(typeInto(process.dwProcessId, L"\r" + base::Wide(longCommand)) && smoke::WaitFor([&] {
                 return (typed = head()) && typed->ends_with("xxx") && !typed->starts_with(*prompt);
               }),
               "a long command wraps onto the next row");

  auto reading = ConsoleReading::Of(pid);
  if (!smoke::Check(reading.has_value(), "the console is read again")) {
    TerminateProcess(process.hProcess, 0);
    CloseHandle(process.hProcess);
    return;
  }
  auto here = reading->Head();
  auto wrapped = reading->Row(-1);
  smoke::Check(wrapped && !wrapped->empty() && wrapped->back() == 'x',
               "the row above is full: it ends in the command's text at its last cell");
  smoke::Check(wrapped && here && *wrapped + *here == *prompt + longCommand,
               "the full row and the caret's row up to the caret join to the prompt and the command");
  // Above the wrapped command: cmd's blank line after the output of the first command, that
  // output, and the first command behind its prompt.
  auto blank = reading->Row(-2), output = reading->Row(-3), first = reading->Row(-4);
  smoke::Check(blank && trimmed(*blank).empty() && output && trimmed(*output) == "quill 你好" && first &&
                   trimmed(*first) == *prompt + "echo quill 你好",
               "moving up by lines reads the rows above, one by one");
  if (output) smoke::Note("three rows up: '" + trimmed(*output) + "'");

  // Moving far up stops at the first row and says how far it went.
  auto top = reading->line->Clone();
  auto moved = top ? (*top)->Move(TextUnit::Line, -100000) : capture::Result<int>(0);
  smoke::Check(moved && *moved <= -4 && *moved > -100000, "a move past the first row stops there");
  auto order =
      top ? (*top)->CompareEndpoints(Endpoint::Start, *reading->line, Endpoint::Start) : capture::Result<int>(0);
  smoke::Check(order && *order < 0, "the first row lies before the caret's row");

  // Ctrl+C in a console that capture has read reaches this process while it is attached; it must
  // not end it. A handler of the smoke's own runs first and passes the event on.
  static std::atomic<bool> seen{false};
  SetConsoleCtrlHandler(
      [](DWORD event) -> BOOL {
        if (event == CTRL_C_EVENT) seen = true;
        return FALSE;
      },
      TRUE);
  if (AttachConsole(process.dwProcessId)) {
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    smoke::Check(smoke::WaitFor([] { return seen.load(); }), "Ctrl+C in the console reaches this process");
    FreeConsole();
    smoke::Check(true, "and this process is still running after it");
  } else {
    smoke::Check(false, "this process attaches to the console to press Ctrl+C there");
  }

  TerminateProcess(process.hProcess, 0);
  CloseHandle(process.hProcess);
}

}  // namespace

int main() {
  // Console text is read by attaching to the other console, which a process can do only while it
  // has none of its own.
  FreeConsole();
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  startAutomation();
  notepadThroughMsaa();
  consoleRows();
  CoUninitialize();
  return smoke::Finish();
}
