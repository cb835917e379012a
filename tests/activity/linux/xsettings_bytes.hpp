#pragma once

// Builds an XSETTINGS property the way a settings manager writes it, in either byte order.

#include <cstdint>
#include <string>
#include <vector>

namespace quillmere::activity::linux_x11 {

class SettingsBytes {
 public:
  explicit SettingsBytes(bool bigEndian) : big_(bigEndian) {
    bytes_ = {static_cast<std::uint8_t>(big_ ? 1 : 0), 0, 0, 0};
    card(7, 4);  // serial
    card(0, 4);  // count, filled in by Done
  }
  SettingsBytes& Integer(const std::string& name, std::int32_t v) {
    head(0, name);
    card(static_cast<std::uint32_t>(v), 4);
    return *this;
  }
  SettingsBytes& Text(const std::string& name, const std::string& v) {
    head(1, name);
    card(static_cast<std::uint32_t>(v.size()), 4);
    padded(v);
    return *this;
  }
  SettingsBytes& Colour(const std::string& name) {
    head(2, name);
    for (int i = 0; i < 4; ++i) card(0xFFFF, 2);
    return *this;
  }
  std::vector<std::uint8_t> Done() {
    std::vector<std::uint8_t> out = bytes_;
    for (int i = 0; i < 4; ++i) {
      const int shift = big_ ? 8 * (3 - i) : 8 * i;
      out[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(count_ >> shift);
    }
    return out;
  }

 private:
  void card(std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) {
      const int shift = big_ ? 8 * (n - 1 - i) : 8 * i;
      bytes_.push_back(static_cast<std::uint8_t>(v >> shift));
    }
  }
  void padded(const std::string& s) {
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    while (bytes_.size() % 4 != 0) bytes_.push_back(0);
  }
  void head(std::uint8_t type, const std::string& name) {
    ++count_;
    bytes_.push_back(type);
    bytes_.push_back(0);
    card(static_cast<std::uint32_t>(name.size()), 2);
    padded(name);
    card(3, 4);  // serial of the last change
  }
  bool big_;
  std::uint32_t count_ = 0;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace quillmere::activity::linux_x11
