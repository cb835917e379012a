// The languages of keyboard layouts: the ones whose word boundaries the trigger knows, and the
// language a Windows layout stands for.

#include <array>
#include <cstdint>
#include <string_view>

#include "activity/activity.hpp"

namespace quillmere::activity {

namespace {

struct LayoutEntry {
  std::uint16_t primary;
  std::string_view code;
};
constexpr std::array<LayoutEntry, 14> kLayoutLanguages{{{57, "hi"},
                                                        {69, "bn"},
                                                        {73, "ta"},
                                                        {74, "te"},
                                                        {78, "mr"},
                                                        {71, "gu"},
                                                        {75, "kn"},
                                                        {76, "ml"},
                                                        {70, "pa"},
                                                        {72, "or"},
                                                        {97, "ne"},
                                                        {91, "si"},
                                                        {94, "am"},
                                                        {115, "ti"}}};

constexpr std::uint16_t kLangChinese = 4, kLangJapanese = 17, kLangKorean = 18;

}  // namespace

std::string_view LayoutLanguage(std::uint16_t primary) {
  for (const auto& e : kLayoutLanguages) {
    if (e.primary == primary) return e.code;
  }
  return {};
}

bool BoundaryRuleLanguage(std::string_view code) {
  if (code.empty()) return false;
  for (const auto& e : kLayoutLanguages) {
    if (e.code == code) return true;
  }
  return false;
}

std::string_view WindowsLayoutLanguage(std::uint16_t langid) {
  const auto primary = static_cast<std::uint16_t>(langid & 0x3FFu);
  switch (primary) {
    case kLangChinese: return "zh";
    case kLangJapanese: return "ja";
    case kLangKorean: return "ko";
    default: return LayoutLanguage(primary);
  }
}

}  // namespace quillmere::activity
