#pragma once

// The providers behind TranslateWith, and the pieces of them that tests and fuzzing reach.

#include <expected>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "translate/client.hpp"

namespace quillmere::translate {

inline constexpr std::size_t kReplyLimit = 1 << 20;      // every translation reply
inline constexpr std::size_t kCapabilityLimit = 4096;     // the official capability reply
inline constexpr std::size_t kMyMemoryByteLimit = 500;    // MyMemory's limit on the input
inline constexpr std::size_t kCustomStyleLimit = 250;     // code points

// The built-in addresses, set when the program is built.
std::string_view DefaultMyMemoryURL();
std::string_view DefaultServiceURL();

using base::TrimSlashes;

std::expected<std::string, Error> openAI(const base::CancelToken& cancel, const std::string& text,
                                         const std::string& before, const Client& client);
std::expected<std::string, Error> myMemory(const base::CancelToken& cancel, const std::string& text,
                                           const Client& client);
std::expected<std::string, Error> official(const base::CancelToken& cancel, const std::string& text,
                                           const std::string& before, const Client& client);
std::expected<void, Error> checkOfficialStyle(const base::CancelToken& cancel, std::string_view base,
                                              const Client& client);

// Decodes a MyMemory reply body: the translation on success, or the failure the service reported.
std::expected<std::string, Error> decodeMyMemory(std::string_view body);

// The clock of the official service's capability cache; null restores the real one.
void setCapabilityClock(base::Clock* clock);

// The HTTP client of a call: the client's own, or the shared one.
const base::HttpClient& httpOf(const Client& client);

}  // namespace quillmere::translate
