#pragma once

// The translation client the application builds from its settings and state each time a
// translation starts.

#include <string>

#include "config/config.hpp"
#include "translate/client.hpp"

namespace quillmere::app {

// What the client takes from the application state besides the settings.
struct ClientState {
  std::string apiKey;            // the key in force: the environment's, else the stored one
  std::string session;           // the account session token; empty when signed out
  std::string officialEndpoint;  // nothing sets it, so the built-in service address applies
};

// The client for one translation: the provider, languages, glossary, style and language
// preferences always; for "official" also the session and the service address; for the
// chat endpoint (any other provider, also empty) also its address, model and key. "mymemory"
// and "local" take nothing more. HTTP and Local stay null.
translate::Client NewClient(const config::Config& cfg, const ClientState& state);

}  // namespace quillmere::app
