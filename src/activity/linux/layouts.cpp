#include "activity/linux/layouts.hpp"

#include <array>
#include <cstdlib>

namespace quillmere::activity::linux_x11 {
namespace {

struct Entry {
  std::string_view layout;
  std::string_view variantPrefix;  // empty: any variant
  std::string_view language;
};

// Variants first: the first entry whose layout matches and whose prefix starts the variant wins.
// The South Asian, Ethiopic and East Asian layouts matter to the rules; the others are the
// common ones.
constexpr std::array kEntries = std::to_array<Entry>({
    // India: one layout, a script per variant; the plain layout is Hindi.
    {"in", "ben", "bn"},
    {"in", "guj", "gu"},
    {"in", "guru", "pa"},
    {"in", "jhelum", "pa"},
    {"in", "kan", "kn"},
    {"in", "mal", "ml"},
    {"in", "ori", "or"},
    {"in", "tam", "ta"},
    {"in", "tel", "te"},
    {"in", "urd", "ur"},
    {"in", "mar", "mr"},
    {"in", "marathi", "mr"},
    {"in", "san", "sa"},
    {"in", "eng", "en"},
    {"in", "eeyek", "mni"},
    {"in", "olck", "sat"},
    {"in", "iipa", ""},
    {"in", "", "hi"},
    {"bd", "", "bn"},
    {"np", "", "ne"},
    {"lk", "tam", "ta"},
    {"lk", "", "si"},
    {"et", "", "am"},
    {"er", "", "ti"},
    {"pk", "ara", "ar"},
    {"pk", "snd", "sd"},
    {"pk", "", "ur"},
    // China: Mongolian, Tibetan and Uyghur variants.
    {"cn", "mon", "mn"},
    {"cn", "tib", "bo"},
    {"cn", "ug", "ug"},
    {"cn", "", "zh"},
    {"tw", "indigenous", ""},
    {"tw", "saisiyat", ""},
    {"tw", "", "zh"},
    {"jp", "", "ja"},
    {"kr", "", "ko"},
    // Common layouts.
    {"us", "", "en"},
    {"gb", "", "en"},
    {"au", "", "en"},
    {"ca", "eng", "en"},
    {"ca", "ike", "iu"},
    {"ca", "", "fr"},
    {"ie", "", "en"},
    {"za", "", "en"},
    {"ng", "", "en"},
    {"ph", "", "en"},
    {"de", "", "de"},
    {"at", "", "de"},
    {"ch", "fr", "fr"},
    {"ch", "", "de"},
    {"fr", "", "fr"},
    {"be", "", "fr"},
    {"es", "cat", "ca"},
    {"es", "ast", "ast"},
    {"es", "", "es"},
    {"latam", "", "es"},
    {"it", "", "it"},
    {"pt", "", "pt"},
    {"br", "", "pt"},
    {"nl", "", "nl"},
    {"dk", "", "da"},
    {"no", "", "nb"},
    {"se", "", "sv"},
    {"fi", "", "fi"},
    {"is", "", "is"},
    {"ee", "", "et"},
    {"lv", "", "lv"},
    {"lt", "", "lt"},
    {"pl", "", "pl"},
    {"cz", "", "cs"},
    {"sk", "", "sk"},
    {"hu", "", "hu"},
    {"si", "", "sl"},
    {"hr", "", "hr"},
    {"rs", "", "sr"},
    {"ba", "", "bs"},
    {"mk", "", "mk"},
    {"bg", "", "bg"},
    {"ro", "", "ro"},
    {"md", "", "ro"},
    {"al", "", "sq"},
    {"gr", "", "el"},
    {"tr", "", "tr"},
    {"ru", "", "ru"},
    {"ua", "", "uk"},
    {"by", "", "be"},
    {"kz", "", "kk"},
    {"uz", "", "uz"},
    {"kg", "", "ky"},
    {"tj", "", "tg"},
    {"mn", "", "mn"},
    {"ge", "", "ka"},
    {"am", "", "hy"},
    {"az", "", "az"},
    {"il", "", "he"},
    {"ara", "", "ar"},
    {"eg", "", "ar"},
    {"iq", "", "ar"},
    {"sy", "", "ar"},
    {"ma", "", "ar"},
    {"dz", "", "ar"},
    {"ir", "", "fa"},
    {"af", "", "ps"},
    {"th", "", "th"},
    {"la", "", "lo"},
    {"kh", "", "km"},
    {"mm", "", "my"},
    {"vn", "", "vi"},
    {"id", "", "id"},
    {"my", "", "ms"},
    {"bt", "", "dz"},
    {"mv", "", "dv"},
    {"ke", "", "sw"},
    {"tz", "", "sw"},
});

std::vector<std::string_view> splitCommas(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto comma = text.find(',');
    parts.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return parts;
}

}  // namespace

std::string XkbLayoutLanguage(std::string_view layout, std::string_view variant) {
  for (const Entry& e : kEntries) {
    if (e.layout == layout && variant.starts_with(e.variantPrefix)) return std::string(e.language);
  }
  return {};
}

std::vector<XkbLayout> XkbGroupLayouts(std::string_view layouts, std::string_view variants) {
  std::vector<XkbLayout> out;
  if (layouts.empty()) return out;
  const auto names = splitCommas(layouts);
  const auto kinds = splitCommas(variants);
  for (std::size_t i = 0; i < names.size(); ++i) {
    out.push_back(XkbLayout{std::string(names[i]), i < kinds.size() ? std::string(kinds[i]) : std::string()});
  }
  return out;
}

XkbLayout XkbSymbolsLayout(std::string_view symbols, int group) {
  // Parts joined by '+'; a layout part names its group with ":N" (1-based), the first layout part
  // without it is group 1. Parts that are not layouts ("pc", "inet(evdev)", "group(alt_shift)")
  // carry no group of their own and are skipped by name.
  int implicit = 0;
  while (!symbols.empty()) {
    const auto plus = symbols.find('+');
    std::string_view part = symbols.substr(0, plus);
    symbols = plus == std::string_view::npos ? std::string_view() : symbols.substr(plus + 1);
    int partGroup = 0;
    if (const auto colon = part.find(':'); colon != std::string_view::npos) {
      partGroup = std::atoi(std::string(part.substr(colon + 1)).c_str());
      part = part.substr(0, colon);
    }
    std::string_view name = part;
    std::string_view variant;
    if (const auto open = part.find('('); open != std::string_view::npos) {
      name = part.substr(0, open);
      variant = part.substr(open + 1);
      if (variant.ends_with(')')) variant.remove_suffix(1);
    }
    if (name == "pc" || name == "inet" || name == "group" || name == "compose" || name == "level3" ||
        name == "level5" || name == "ctrl" || name == "altwin" || name == "capslock" || name == "terminate" ||
        name == "keypad" || name == "kpdl" || name == "nbsp" || name == "lv3" || name == "shift" || name == "eurosign") {
      continue;
    }
    if (partGroup == 0) partGroup = ++implicit == 1 ? 1 : 0;
    if (partGroup == group + 1) return XkbLayout{std::string(name), std::string(variant)};
  }
  return {};
}

}  // namespace quillmere::activity::linux_x11
