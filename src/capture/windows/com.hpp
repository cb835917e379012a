#pragma once

// Owning handles for what COM hands out: interface pointers (released once), BSTRs (freed once)
// and SAFEARRAYs (destroyed once), so that every path of a caller gives them back.

#include <windows.h>

#include <oleauto.h>

#include <cstdio>
#include <string>
#include <utility>

#include "base/windows/wide.hpp"

namespace quillmere::capture::windows {

// One reference to a COM interface.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  explicit ComRef(T* owned) : p_(owned) {}
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ComRef(ComRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComRef& operator=(ComRef&& other) noexcept {
    if (this != &other) {
      Reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  ~ComRef() { Reset(); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  // The address to receive a new reference; drops the one held.
  T** Put() {
    Reset();
    return &p_;
  }
  void** PutVoid() { return reinterpret_cast<void**>(Put()); }

  void Reset() {
    if (p_ != nullptr) std::exchange(p_, nullptr)->Release();
  }

  // Another interface of the same object; empty when it does not offer it.
  template <class U>
  ComRef<U> As(const IID& iid) const {
    ComRef<U> other;
    if (p_ != nullptr && FAILED(p_->QueryInterface(iid, other.PutVoid()))) other.Reset();
    return other;
  }

 private:
  T* p_ = nullptr;
};

// A BSTR received from a call, freed when this ends.
class BstrOut {
 public:
  BstrOut() = default;
  BstrOut(const BstrOut&) = delete;
  BstrOut& operator=(const BstrOut&) = delete;
  ~BstrOut() {
    if (s_ != nullptr) SysFreeString(s_);
  }
  BSTR* Put() {
    if (s_ != nullptr) SysFreeString(std::exchange(s_, nullptr));
    return &s_;
  }
  // Length in UTF-16 code units (a null BSTR is the empty string).
  UINT Length() const { return s_ == nullptr ? 0 : SysStringLen(s_); }
  // The string as UTF-8, at most maxUnits code units of it.
  std::string Utf8(UINT maxUnits) const {
    UINT n = Length();
    if (n > maxUnits) n = maxUnits;
    return n == 0 ? std::string() : base::Narrow(std::wstring_view(s_, n));
  }

 private:
  BSTR s_ = nullptr;
};

// A SAFEARRAY received from a call, destroyed when this ends.
class SafeArrayOut {
 public:
  SafeArrayOut() = default;
  SafeArrayOut(const SafeArrayOut&) = delete;
  SafeArrayOut& operator=(const SafeArrayOut&) = delete;
  ~SafeArrayOut() {
    if (a_ != nullptr) SafeArrayDestroy(a_);
  }
  SAFEARRAY** Put() {
    if (a_ != nullptr) SafeArrayDestroy(std::exchange(a_, nullptr));
    return &a_;
  }
  SAFEARRAY* get() const { return a_; }

 private:
  SAFEARRAY* a_ = nullptr;
};

// An HRESULT as eight lower-case hexadecimal digits, or without leading zeros.
inline std::string HexResult(HRESULT hr, bool padded) {
  char digits[16];
  std::snprintf(digits, sizeof digits, padded ? "%08lx" : "%lx", static_cast<unsigned long>(hr));
  return digits;
}

}  // namespace quillmere::capture::windows
