// The catalog lookup of the Windows cross build, where the catalogs cannot be loaded (they need
// ICU, which is not built for Windows here): every text is its key, so that the smoke programs
// see which error an adapter made.

#include "localize/localize.hpp"

namespace quillmere::localize {

std::string_view Text(std::string_view key) { return key; }

std::string Error::Text() const { return key_.empty() ? message_ : key_; }

}  // namespace quillmere::localize
