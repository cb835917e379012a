#pragma once

// The UI Automation client interfaces that the capture adapter calls, with their identifiers.
//
// mingw-w64's UIAutomationClient.h holds identifiers only, so for that compiler the interfaces
// are declared here from Microsoft's reference of UIAutomationClient.h: each with every method
// in its table order up to the last one the adapter calls (a COM call goes through the method
// table by position, so the order is what matters; the types of parameters of methods that are
// never called are kept simple). With MSVC the Windows SDK's own header is used.

#include <windows.h>

#include <oleauto.h>

#if defined(_MSC_VER)
#include <uiautomation.h>
#endif

namespace quillmere::capture::uia {

// CUIAutomation8 (Windows 8 and later, offers IUIAutomation2) and CUIAutomation.
inline constexpr CLSID kClassAutomation8 = {
    0xe22ad333, 0xb25f, 0x460c, {0x83, 0xd0, 0x05, 0x81, 0x10, 0x73, 0x95, 0xc9}};
inline constexpr CLSID kClassAutomation = {
    0xff48dba4, 0x60ef, 0x4201, {0xaa, 0x87, 0x54, 0x10, 0x3e, 0xef, 0x59, 0x4e}};

inline constexpr IID kIIDAutomation = {0x30cbe57d, 0xd9d0, 0x452a, {0xab, 0x13, 0x7a, 0xc5, 0xac, 0x48, 0x25, 0xee}};
inline constexpr IID kIIDAutomation2 = {0x34723aff, 0x0c9d, 0x49d0, {0x98, 0x96, 0x7a, 0xb5, 0x2d, 0xf8, 0xcd, 0x8a}};
inline constexpr IID kIIDTextPattern = {0x32eba289, 0x3583, 0x42c9, {0x9c, 0x59, 0x3b, 0x6d, 0x9a, 0x1e, 0x9b, 0x6a}};
inline constexpr IID kIIDTextEditPattern = {
    0x17e21576, 0x996c, 0x4870, {0x99, 0xd9, 0xbf, 0xf3, 0x23, 0x38, 0x0c, 0x06}};
inline constexpr IID kIIDValuePattern = {0xa94cd8b1, 0x0844, 0x4cd6, {0x9d, 0x2d, 0x64, 0x05, 0x37, 0xab, 0x39, 0xe9}};
inline constexpr IID kIIDLegacyIAccessiblePattern = {
    0x828055ad, 0x355b, 0x4435, {0x86, 0xd5, 0x3b, 0x51, 0xc1, 0x4a, 0x9b, 0x1b}};

// Pattern identifiers.
inline constexpr int kPatternValue = 10002;
inline constexpr int kPatternText = 10014;
inline constexpr int kPatternLegacyIAccessible = 10018;
inline constexpr int kPatternTextEdit = 10032;

// Control type identifiers.
inline constexpr int kControlComboBox = 50003;
inline constexpr int kControlEdit = 50004;
inline constexpr int kControlDocument = 50030;

#if defined(_MSC_VER)

using ::IUIAutomation;
using ::IUIAutomation2;
using ::IUIAutomationElement;
using ::IUIAutomationLegacyIAccessiblePattern;
using ::IUIAutomationTextEditPattern;
using ::IUIAutomationTextPattern;
using ::IUIAutomationTextRange;
using ::IUIAutomationTextRangeArray;
using ::IUIAutomationValuePattern;
using ::TextPatternRangeEndpoint;
using ::TextUnit;
using UiaHwnd = ::UIA_HWND;

#else

// COM interfaces are released, never deleted: they have no destructor in their method table.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

enum TextUnit {
  TextUnit_Character = 0,
  TextUnit_Format = 1,
  TextUnit_Word = 2,
  TextUnit_Line = 3,
  TextUnit_Paragraph = 4,
  TextUnit_Page = 5,
  TextUnit_Document = 6,
};

enum TextPatternRangeEndpoint {
  TextPatternRangeEndpoint_Start = 0,
  TextPatternRangeEndpoint_End = 1,
};

// Interfaces that appear only as parameters of methods the adapter never calls.
struct IUIAutomationCacheRequest;
struct IUIAutomationCondition;
struct IUIAutomationTreeWalker;
struct IUIAutomationElementArray;
struct IUIAutomationEventHandler;
struct IUIAutomationPropertyChangedEventHandler;
struct IUIAutomationStructureChangedEventHandler;
struct IUIAutomationFocusChangedEventHandler;
struct IUIAutomationProxyFactory;
struct IUIAutomationProxyFactoryEntry;
struct IUIAutomationProxyFactoryMapping;
struct IUIAutomationElement;
struct IUIAutomationTextRange;

using UiaHwnd = void*;

struct IUIAutomationElement : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetFocus() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRuntimeId(SAFEARRAY** runtimeId) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindFirst(int scope, IUIAutomationCondition* condition,
                                              IUIAutomationElement** found) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindAll(int scope, IUIAutomationCondition* condition,
                                            IUIAutomationElementArray** found) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindFirstBuildCache(int scope, IUIAutomationCondition* condition,
                                                        IUIAutomationCacheRequest* cacheRequest,
                                                        IUIAutomationElement** found) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindAllBuildCache(int scope, IUIAutomationCondition* condition,
                                                      IUIAutomationCacheRequest* cacheRequest,
                                                      IUIAutomationElementArray** found) = 0;
  virtual HRESULT STDMETHODCALLTYPE BuildUpdatedCache(IUIAutomationCacheRequest* cacheRequest,
                                                      IUIAutomationElement** updated) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPropertyValue(int propertyId, VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPropertyValueEx(int propertyId, BOOL ignoreDefault, VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedPropertyValue(int propertyId, VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedPropertyValueEx(int propertyId, BOOL ignoreDefault, VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPatternAs(int patternId, REFIID riid, void** pattern) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedPatternAs(int patternId, REFIID riid, void** pattern) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPattern(int patternId, IUnknown** pattern) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedPattern(int patternId, IUnknown** pattern) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedParent(IUIAutomationElement** parent) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedChildren(IUIAutomationElementArray** children) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentProcessId(int* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentControlType(int* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentLocalizedControlType(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentName(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentAcceleratorKey(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentAccessKey(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentHasKeyboardFocus(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsKeyboardFocusable(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentAutomationId(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentClassName(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentHelpText(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentCulture(int* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsControlElement(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsContentElement(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsPassword(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentNativeWindowHandle(UiaHwnd* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentItemType(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsOffscreen(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentOrientation(int* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentFrameworkId(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsRequiredForForm(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentItemStatus(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentBoundingRectangle(RECT* value) = 0;
};

struct IUIAutomation : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CompareElements(IUIAutomationElement* first, IUIAutomationElement* second,
                                                    BOOL* same) = 0;
  virtual HRESULT STDMETHODCALLTYPE CompareRuntimeIds(SAFEARRAY* first, SAFEARRAY* second, BOOL* same) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRootElement(IUIAutomationElement** root) = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromHandle(UiaHwnd window, IUIAutomationElement** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromPoint(POINT point, IUIAutomationElement** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFocusedElement(IUIAutomationElement** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRootElementBuildCache(IUIAutomationCacheRequest* cacheRequest,
                                                             IUIAutomationElement** root) = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromHandleBuildCache(UiaHwnd window, IUIAutomationCacheRequest* cacheRequest,
                                                                IUIAutomationElement** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromPointBuildCache(POINT point, IUIAutomationCacheRequest* cacheRequest,
                                                               IUIAutomationElement** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFocusedElementBuildCache(IUIAutomationCacheRequest* cacheRequest,
                                                                IUIAutomationElement** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateTreeWalker(IUIAutomationCondition* condition,
                                                     IUIAutomationTreeWalker** walker) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ControlViewWalker(IUIAutomationTreeWalker** walker) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ContentViewWalker(IUIAutomationTreeWalker** walker) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RawViewWalker(IUIAutomationTreeWalker** walker) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RawViewCondition(IUIAutomationCondition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ControlViewCondition(IUIAutomationCondition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ContentViewCondition(IUIAutomationCondition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateCacheRequest(IUIAutomationCacheRequest** cacheRequest) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateTrueCondition(IUIAutomationCondition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateFalseCondition(IUIAutomationCondition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreatePropertyCondition(int propertyId, VARIANT value,
                                                            IUIAutomationCondition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreatePropertyConditionEx(int propertyId, VARIANT value, int flags,
                                                              IUIAutomationCondition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateAndCondition(IUIAutomationCondition* first, IUIAutomationCondition* second,
                                                       IUIAutomationCondition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateAndConditionFromArray(SAFEARRAY* conditions,
                                                                IUIAutomationCondition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateAndConditionFromNativeArray(IUIAutomationCondition** conditions, int count,
                                                                      IUIAutomationCondition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateOrCondition(IUIAutomationCondition* first, IUIAutomationCondition* second,
                                                      IUIAutomationCondition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateOrConditionFromArray(SAFEARRAY* conditions,
                                                               IUIAutomationCondition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateOrConditionFromNativeArray(IUIAutomationCondition** conditions, int count,
                                                                     IUIAutomationCondition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateNotCondition(IUIAutomationCondition* inner,
                                                       IUIAutomationCondition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddAutomationEventHandler(int eventId, IUIAutomationElement* element, int scope,
                                                              IUIAutomationCacheRequest* cacheRequest,
                                                              IUIAutomationEventHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveAutomationEventHandler(int eventId, IUIAutomationElement* element,
                                                                 IUIAutomationEventHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddPropertyChangedEventHandlerNativeArray(
      IUIAutomationElement* element, int scope, IUIAutomationCacheRequest* cacheRequest,
      IUIAutomationPropertyChangedEventHandler* handler, int* propertyArray, int propertyCount) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddPropertyChangedEventHandler(IUIAutomationElement* element, int scope,
                                                                   IUIAutomationCacheRequest* cacheRequest,
                                                                   IUIAutomationPropertyChangedEventHandler* handler,
                                                                   SAFEARRAY* propertyArray) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemovePropertyChangedEventHandler(
      IUIAutomationElement* element, IUIAutomationPropertyChangedEventHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  AddStructureChangedEventHandler(IUIAutomationElement* element, int scope, IUIAutomationCacheRequest* cacheRequest,
                                  IUIAutomationStructureChangedEventHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveStructureChangedEventHandler(
      IUIAutomationElement* element, IUIAutomationStructureChangedEventHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddFocusChangedEventHandler(IUIAutomationCacheRequest* cacheRequest,
                                                                IUIAutomationFocusChangedEventHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveFocusChangedEventHandler(IUIAutomationFocusChangedEventHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveAllEventHandlers() = 0;
  virtual HRESULT STDMETHODCALLTYPE IntNativeArrayToSafeArray(int* array, int count, SAFEARRAY** safeArray) = 0;
  virtual HRESULT STDMETHODCALLTYPE IntSafeArrayToNativeArray(SAFEARRAY* safeArray, int** array, int* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE RectToVariant(RECT rect, VARIANT* variant) = 0;
  virtual HRESULT STDMETHODCALLTYPE VariantToRect(VARIANT variant, RECT* rect) = 0;
  virtual HRESULT STDMETHODCALLTYPE SafeArrayToRectNativeArray(SAFEARRAY* rects, RECT** array, int* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateProxyFactoryEntry(IUIAutomationProxyFactory* factory,
                                                            IUIAutomationProxyFactoryEntry** entry) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ProxyFactoryMapping(IUIAutomationProxyFactoryMapping** mapping) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPropertyProgrammaticName(int propertyId, BSTR* name) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPatternProgrammaticName(int patternId, BSTR* name) = 0;
  virtual HRESULT STDMETHODCALLTYPE PollForPotentialSupportedPatterns(IUIAutomationElement* element,
                                                                      SAFEARRAY** patternIds,
                                                                      SAFEARRAY** patternNames) = 0;
  virtual HRESULT STDMETHODCALLTYPE PollForPotentialSupportedProperties(IUIAutomationElement* element,
                                                                        SAFEARRAY** propertyIds,
                                                                        SAFEARRAY** propertyNames) = 0;
  virtual HRESULT STDMETHODCALLTYPE CheckNotSupported(VARIANT value, BOOL* notSupported) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ReservedNotSupportedValue(IUnknown** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ReservedMixedAttributeValue(IUnknown** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromIAccessible(IUnknown* accessible, int childId,
                                                           IUIAutomationElement** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromIAccessibleBuildCache(IUnknown* accessible, int childId,
                                                                     IUIAutomationCacheRequest* cacheRequest,
                                                                     IUIAutomationElement** element) = 0;
};

struct IUIAutomation2 : public IUIAutomation {
  virtual HRESULT STDMETHODCALLTYPE get_AutoSetFocus(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AutoSetFocus(BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ConnectionTimeout(DWORD* milliseconds) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ConnectionTimeout(DWORD milliseconds) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_TransactionTimeout(DWORD* milliseconds) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_TransactionTimeout(DWORD milliseconds) = 0;
};

struct IUIAutomationTextRange : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Clone(IUIAutomationTextRange** clone) = 0;
  virtual HRESULT STDMETHODCALLTYPE Compare(IUIAutomationTextRange* range, BOOL* same) = 0;
  virtual HRESULT STDMETHODCALLTYPE CompareEndpoints(TextPatternRangeEndpoint endpoint, IUIAutomationTextRange* range,
                                                     TextPatternRangeEndpoint targetEndpoint, int* comparison) = 0;
  virtual HRESULT STDMETHODCALLTYPE ExpandToEnclosingUnit(TextUnit unit) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindAttribute(int attributeId, VARIANT value, BOOL backward,
                                                  IUIAutomationTextRange** found) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindText(BSTR text, BOOL backward, BOOL ignoreCase,
                                             IUIAutomationTextRange** found) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetAttributeValue(int attributeId, VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetBoundingRectangles(SAFEARRAY** rectangles) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetEnclosingElement(IUIAutomationElement** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetText(int maxLength, BSTR* text) = 0;
  virtual HRESULT STDMETHODCALLTYPE Move(TextUnit unit, int count, int* moved) = 0;
  virtual HRESULT STDMETHODCALLTYPE MoveEndpointByUnit(TextPatternRangeEndpoint endpoint, TextUnit unit, int count,
                                                       int* moved) = 0;
  virtual HRESULT STDMETHODCALLTYPE MoveEndpointByRange(TextPatternRangeEndpoint endpoint,
                                                        IUIAutomationTextRange* range,
                                                        TextPatternRangeEndpoint targetEndpoint) = 0;
  virtual HRESULT STDMETHODCALLTYPE Select() = 0;
};

struct IUIAutomationTextRangeArray : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Length(int* length) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetElement(int index, IUIAutomationTextRange** element) = 0;
};

struct IUIAutomationTextPattern : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE RangeFromPoint(POINT point, IUIAutomationTextRange** range) = 0;
  virtual HRESULT STDMETHODCALLTYPE RangeFromChild(IUIAutomationElement* child, IUIAutomationTextRange** range) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetSelection(IUIAutomationTextRangeArray** ranges) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetVisibleRanges(IUIAutomationTextRangeArray** ranges) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DocumentRange(IUIAutomationTextRange** range) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_SupportedTextSelection(int* supported) = 0;
};

struct IUIAutomationTextEditPattern : public IUIAutomationTextPattern {
  virtual HRESULT STDMETHODCALLTYPE GetActiveComposition(IUIAutomationTextRange** range) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetConversionTarget(IUIAutomationTextRange** range) = 0;
};

struct IUIAutomationValuePattern : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetValue(BSTR value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentValue(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsReadOnly(BOOL* value) = 0;
};

struct IUIAutomationLegacyIAccessiblePattern : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Select(long flagsSelect) = 0;
  virtual HRESULT STDMETHODCALLTYPE DoDefaultAction() = 0;
  virtual HRESULT STDMETHODCALLTYPE SetValue(LPCWSTR value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentChildId(int* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentName(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentValue(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentDescription(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentRole(DWORD* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentState(DWORD* value) = 0;
};

#pragma GCC diagnostic pop

#endif

}  // namespace quillmere::capture::uia
