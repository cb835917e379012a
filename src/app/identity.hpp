#pragma once

#include <string_view>

namespace quillmere::app {

// Identity values fixed at build time.
inline constexpr std::string_view kVersion = QUILLMERE_VERSION;  // "dev" marks a development build
inline constexpr std::string_view kBuild = QUILLMERE_BUILD;
inline constexpr std::string_view kAppName = "Quillmere";

#if defined(_WIN32)
inline constexpr std::string_view kOS = "windows";
#else
inline constexpr std::string_view kOS = "linux";
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kArch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr std::string_view kArch = "386";
#else
inline constexpr std::string_view kArch = "unknown";
#endif

}  // namespace quillmere::app
