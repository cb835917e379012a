#pragma once

// The client of the publisher's account service (sign-up, sign-in, e-mail verification,
// password reset, session refresh) and the session kept in the credential store.
//
// Every call takes the service's base address; trailing "/" characters are removed before a
// path is appended. Every call also takes the HTTP client to use; null means AccountHTTP().

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.hpp"
#include "base/http.hpp"
#include "config/credentials.hpp"

namespace quillmere::account {

// The credential-store user under which the session is kept.
inline constexpr std::string_view kSessionUser = "official-session";
// The longest secret the Windows credential store accepts; refused everywhere alike.
inline constexpr std::size_t kMaxStoredSession = 2560;

struct Record {
  std::string email;
  bool verified = false;  // the address has been confirmed

  friend bool operator==(const Record&, const Record&) = default;
};

struct Session {
  std::string token;  // sent as Authorization; empty = signed out
  Record record;

  friend bool operator==(const Session&, const Session&) = default;
};

// A failure, with the transport error that caused it when the request did not get an answer.
// Messages never contain the password or the session token.
struct Error {
  std::string message;
  std::optional<base::HttpError> cause;

  // Whether the request was abandoned because the caller's token was cancelled.
  bool Canceled() const { return cause && cause->kind == base::HttpErrorKind::Canceled; }
};

// The account service's address built into this program.
std::string_view DefaultBase();

// The shared HTTP client of account calls: 15 seconds per request.
std::shared_ptr<const base::HttpClient> AccountHTTP();

// Creates an account. Refuses without a request when the trimmed e-mail is empty or the password
// has fewer than 8 characters (code points).
std::expected<void, Error> Register(const base::CancelToken& cancel, std::string_view address,
                                    std::string_view email, std::string_view password,
                                    const base::HttpClient* http = nullptr);

// Signs in; an answer without a token is an error.
std::expected<Session, Error> Login(const base::CancelToken& cancel, std::string_view address,
                                    std::string_view email, std::string_view password,
                                    const base::HttpClient* http = nullptr);

// Asks the service to send the address-confirmation e-mail again.
std::expected<void, Error> RequestVerification(const base::CancelToken& cancel,
                                               std::string_view address, std::string_view email,
                                               const base::HttpClient* http = nullptr);

// Asks the service to send a password-reset e-mail.
std::expected<void, Error> RequestPasswordReset(const base::CancelToken& cancel,
                                                std::string_view address, std::string_view email,
                                                const base::HttpClient* http = nullptr);

// Exchanges a session token for a fresh session, whose record carries the current "verified"
// flag. An answer without a token is an error, so a caller never replaces a working session
// with an empty one.
std::expected<Session, Error> Refresh(const base::CancelToken& cancel, std::string_view address,
                                      std::string_view token,
                                      const base::HttpClient* http = nullptr);

// The stored form: {"token":..,"record":{"email":..,"verified":..}}, keys in that order.
std::string EncodeSession(const Session& session);
// Reads a session; keys other than "token" and "record" ("email", "verified") are ignored.
std::expected<Session, Error> DecodeSession(std::string_view text);

// Writes the session to the store; one whose stored form is over kMaxStoredSession bytes is
// refused.
std::expected<void, Error> Save(config::CredentialStore& store, const Session& session);
// Reads the stored session; nothing stored is the error "no stored session".
std::expected<Session, Error> Load(config::CredentialStore& store);
// Removes the stored session; nothing stored counts as success.
std::expected<void, Error> Clear(config::CredentialStore& store);

}  // namespace quillmere::account
