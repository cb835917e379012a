#pragma once

#include <string>
#include <string_view>

namespace quillmere::branding {

// The product's display name in an interface language: the Chinese name for the two Chinese
// catalogs, "Quillmere" otherwise.
std::string_view DisplayName(std::string_view code);

}  // namespace quillmere::branding
