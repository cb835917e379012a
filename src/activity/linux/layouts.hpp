#pragma once

// The language of an XKB keyboard layout, and the layouts of the keyboard's groups.

#include <string>
#include <string_view>
#include <vector>

namespace quillmere::activity::linux_x11 {

// The language subtag an XKB layout with its variant stands for ("in" with "tam" gives "ta",
// "cn" gives "zh", "us" gives "en"); empty for a layout it does not know.
std::string XkbLayoutLanguage(std::string_view layout, std::string_view variant);

// One layout of the keyboard, as the rules name it.
struct XkbLayout {
  std::string layout;
  std::string variant;
  friend bool operator==(const XkbLayout&, const XkbLayout&) = default;
};

// The layouts of the groups in order, from the layouts and variants of the root window's
// _XKB_RULES_NAMES ("us,in" and ",tam"); a missing variant is empty.
std::vector<XkbLayout> XkbGroupLayouts(std::string_view layouts, std::string_view variants);

// The layout of a group from the keyboard's symbols name as XKB reports it
// ("pc+us+in(tam):2+inet(evdev)" gives "in" with "tam" for group 1); empty when the group has none.
XkbLayout XkbSymbolsLayout(std::string_view symbols, int group);

}  // namespace quillmere::activity::linux_x11
