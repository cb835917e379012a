#pragma once

// The errors of the translation package. An error carries its message text, looked up in the
// interface language in effect when the error was made, the catalog key it came from (empty for
// a message of a library or a service), its kind, and the transport failure that caused it, if
// any, so that a caller can still recognise a cancellation.

#include <optional>
#include <string>
#include <utility>

#include "base/http.hpp"
#include "localize/localize.hpp"

namespace quillmere::translate {

enum class ErrorKind {
  Plain,       // any failure
  Limit,       // the input breaks a limit checked before anything is sent
  LocalSetup,  // the on-device engine cannot be used
};

struct Error {
  ErrorKind kind = ErrorKind::Plain;
  std::string key;
  std::string message;
  std::optional<base::HttpError> cause;

  // The catalog text of key with its arguments.
  template <class... Args>
  static Error Catalog(std::string key, const Args&... args) {
    Error e;
    e.message = localize::T(key, args...);
    e.key = std::move(key);
    return e;
  }
  // A message of a library or a service, shown as it stands.
  static Error Message(std::string message) {
    Error e;
    e.message = std::move(message);
    return e;
  }
  // The catalog text of key immediately followed by the cause's message, the cause attached.
  static Error Prefixed(std::string key, base::HttpError cause) {
    Error e = Catalog(std::move(key));
    e.message += cause.message;
    e.cause = std::move(cause);
    return e;
  }
  // The catalog text of key immediately followed by a decoder's message.
  static Error Prefixed(std::string key, std::string_view cause) {
    Error e = Catalog(std::move(key));
    e.message += cause;
    return e;
  }

  const std::string& Text() const { return message; }
  bool IsLimit() const { return kind == ErrorKind::Limit; }
  // Whether the request was abandoned because the caller's token was cancelled.
  bool Canceled() const { return cause && cause->kind == base::HttpErrorKind::Canceled; }
};

}  // namespace quillmere::translate
