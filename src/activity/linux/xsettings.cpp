#include "activity/linux/xsettings.hpp"

namespace quillmere::activity::linux_x11 {
namespace {

constexpr std::uint32_t kDefaultDoubleClickTime = 400;
constexpr std::int32_t kDefaultDoubleClickDistance = 5;
constexpr std::int32_t kDefaultDragThreshold = 8;

// Reads the property's numbers in the byte order it declares.
class Reader {
 public:
  Reader(std::span<const std::uint8_t> data, bool bigEndian) : data_(data), big_(bigEndian) {}

  bool Skip(std::size_t n) {
    if (data_.size() - at_ < n) return false;
    at_ += n;
    return true;
  }
  std::optional<std::uint32_t> Card(std::size_t bytes) {
    if (data_.size() - at_ < bytes) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
      const std::uint32_t b = data_[at_ + (big_ ? i : bytes - 1 - i)];
      v = (v << 8) | b;
    }
    at_ += bytes;
    return v;
  }
  std::optional<std::string> Text(std::size_t n) {
    if (data_.size() - at_ < n) return std::nullopt;
    std::string s(reinterpret_cast<const char*>(data_.data() + at_), n);
    at_ += n;
    if (!Skip((4 - n % 4) % 4)) return std::nullopt;
    return s;
  }

 private:
  std::span<const std::uint8_t> data_;
  bool big_;
  std::size_t at_ = 0;
};

std::int32_t positiveOr(const std::map<std::string, std::int32_t>& settings, const std::string& name,
                        std::int32_t fallback) {
  auto it = settings.find(name);
  return it != settings.end() && it->second > 0 ? it->second : fallback;
}

}  // namespace

std::optional<std::map<std::string, std::int32_t>> ParseXSettings(std::span<const std::uint8_t> data) {
  if (data.empty() || data[0] > 1) return std::nullopt;
  Reader r(data, data[0] == 1);
  if (!r.Skip(4) || !r.Card(4)) return std::nullopt;  // byte order and padding, serial
  const auto count = r.Card(4);
  if (!count) return std::nullopt;
  std::map<std::string, std::int32_t> out;
  for (std::uint32_t i = 0; i < *count; ++i) {
    const auto type = r.Card(1);
    if (!type || !r.Skip(1)) return std::nullopt;
    const auto nameLength = r.Card(2);
    if (!nameLength) return std::nullopt;
    auto name = r.Text(*nameLength);
    if (!name || !r.Card(4)) return std::nullopt;  // the serial of its last change
    switch (*type) {
      case 0: {
        const auto v = r.Card(4);
        if (!v) return std::nullopt;
        out[std::move(*name)] = static_cast<std::int32_t>(*v);
        break;
      }
      case 1: {
        const auto length = r.Card(4);
        if (!length || !r.Text(*length)) return std::nullopt;
        break;
      }
      case 2:
        if (!r.Skip(8)) return std::nullopt;
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

ClickMetrics MetricsFromXSettings(const std::map<std::string, std::int32_t>& settings) {
  ClickMetrics m;
  m.doubleClickTime =
      static_cast<std::uint32_t>(positiveOr(settings, "Net/DoubleClickTime", kDefaultDoubleClickTime));
  m.doubleClickWidth = m.doubleClickHeight =
      positiveOr(settings, "Net/DoubleClickDistance", kDefaultDoubleClickDistance);
  m.dragWidth = m.dragHeight = positiveOr(settings, "Net/DndDragThreshold", kDefaultDragThreshold);
  return m;
}

}  // namespace quillmere::activity::linux_x11
