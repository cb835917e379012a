#include "app/translation.hpp"

namespace quillmere::app {

translate::Client NewClient(const config::Config& cfg, const ClientState& state) {
  translate::Client c;
  c.Provider = cfg.Provider;
  c.Source = cfg.Source;
  c.Target = cfg.Target;
  c.Glossary = cfg.Glossary;
  c.Style = cfg.Style;
  c.CustomStyle = cfg.CustomStyle;
  c.EnglishVariant = cfg.EnglishVariant;
  c.JapaneseRegister = cfg.JapaneseRegister;
  c.KoreanRegister = cfg.KoreanRegister;
  if (cfg.Provider == "official") {
    c.Session = state.session;
    c.Endpoint = state.officialEndpoint;
  } else if (cfg.Provider != "mymemory" && cfg.Provider != "local") {
    c.Endpoint = cfg.Endpoint;
    c.Model = cfg.Model;
    c.APIKey = state.apiKey;
  }
  return c;
}

}  // namespace quillmere::app
