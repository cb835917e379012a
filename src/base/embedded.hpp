#pragma once

#include <span>
#include <string_view>

namespace quillmere::base {

// A file built into the program at build time.
struct EmbeddedFile {
  std::string_view name;  // base name, e.g. "en.json"
  std::string_view data;
};

}  // namespace quillmere::base
