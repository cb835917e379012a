#pragma once

// The translation client: the one entry point through which every part of the program turns a
// piece of text into its translation.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/cancel.hpp"
#include "base/http.hpp"
#include "translate/error.hpp"

namespace quillmere::translate {

// The state of an on-device engine's language resources, as the engine names it.
using LocalLanguageStatus = std::string;

// An on-device translation engine.
class LocalService {
 public:
  virtual ~LocalService() = default;
  virtual std::expected<LocalLanguageStatus, Error> Prepare(const base::CancelToken& cancel,
                                                            const std::string& source,
                                                            const std::string& target) = 0;
  virtual std::expected<LocalLanguageStatus, Error> Status(const base::CancelToken& cancel,
                                                           const std::string& source,
                                                           const std::string& target) = 0;
  virtual std::expected<std::string, Error> Translate(const base::CancelToken& cancel,
                                                      const std::string& source,
                                                      const std::string& target,
                                                      const std::string& text) = 0;
};

// The provider and its settings for one translation. Copied by value: each call works on its own.
struct Client {
  std::string Endpoint;
  std::string APIKey;
  std::string Model;
  std::string Target;
  std::string Provider;  // "mymemory", "openai" (also empty), "official" or "local"
  std::string Source;    // a language, or "auto"
  std::string Session;   // the account session token, for "official"
  std::string Style;     // "natural", "business", "faithful", "casual" or "custom"
  std::string CustomStyle;
  std::string EnglishVariant;
  std::string JapaneseRegister;
  std::string KoreanRegister;
  std::string Glossary;  // one term per line
  std::shared_ptr<const base::HttpClient> HTTP;  // null: the shared client, 25 s per request
  std::shared_ptr<LocalService> Local;           // null: the engine that is not available here
};

// Translates text (as captured, untrimmed); before is what the writer wrote just before it in the
// same field, or empty for no context.
std::expected<std::string, Error> TranslateWith(const base::CancelToken& cancel,
                                                const std::string& text,
                                                const std::string& before, const Client& client);

// The style unchanged when it is "business", "faithful", "casual" or "custom"; empty (the
// natural style) otherwise.
std::string NormalizeStyle(std::string_view style);

// The on-device engine's state for a language pair, and preparing its resources. Not available
// on this platform: both fail with "error.local.platform".
std::expected<LocalLanguageStatus, Error> LocalStatus(const base::CancelToken& cancel,
                                                      const std::string& source,
                                                      const std::string& target);
std::expected<LocalLanguageStatus, Error> PrepareLocalLanguages(const base::CancelToken& cancel,
                                                                const std::string& source,
                                                                const std::string& target);

// The client every request without an HTTP client of its own goes through.
std::shared_ptr<const base::HttpClient> SharedHTTP();

}  // namespace quillmere::translate
