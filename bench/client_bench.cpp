// The translation client's own cost: a cache hit, and the time it adds to a round trip to a
// loopback chat endpoint that answers at once, against a plain HTTP client on the same server.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "localize/localize.hpp"
#include "translate/client.hpp"
#include "translate/cache.hpp"

namespace {

using namespace quillmere;

const char* kReply = R"({"choices":[{"message":{"role":"assistant","content":"Bonjour tout le monde"}}]})";

struct Service {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  Service() {
    server.set_tcp_nodelay(true);
    server.Post(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content(kReply, "application/json"); });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Service() {
    server.stop();
    thread.join();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

Service& service() {
  static Service s;
  return s;
}

translate::Client client() {
  translate::Client c;
  c.Provider = "openai";
  c.Endpoint = service().Base() + "/v1";
  c.Model = "m";
  c.Target = "fr";
  c.Source = "en";
  c.Glossary = "world => monde\nhello => bonjour";
  return c;
}

void BM_CacheHit(benchmark::State& state) {
  localize::Init();
  const auto c = client();
  const std::string text = "Hello world, this is a sentence the user typed a moment ago.";
  const std::string before = "Some earlier text in the same field.";
  if (!translate::TranslateWith(base::CancelToken(), text, before, c)) state.SkipWithError("first call failed");
  for (auto _ : state) {
    auto result = translate::TranslateWith(base::CancelToken(), text, before, c);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_CacheHit);

// A full request through the client: cache miss, prompt, HTTP, decoding and clean-up.
void BM_ClientRoundTrip(benchmark::State& state) {
  localize::Init();
  const auto c = client();
  std::uint64_t n = 0;
  for (auto _ : state) {
    std::string text = "Hello world ";
    text += std::to_string(++n);
    auto result = translate::TranslateWith(base::CancelToken(), text, "", c);
    if (!result) state.SkipWithError(result.error().Text().c_str());
    benchmark::DoNotOptimize(result);
  }
  translate::ClearCache();
}
BENCHMARK(BM_ClientRoundTrip)->Repetitions(10)->ReportAggregatesOnly(true)->UseRealTime();

// The same request through the HTTP client alone, without the translation client around it.
void BM_HttpRoundTrip(benchmark::State& state) {
  base::HttpClient http(base::HttpClient::Options{.timeout = std::chrono::seconds(25)});
  base::HttpRequest request;
  request.method = "POST";
  request.url = service().Base() + "/v1/chat/completions";
  request.headers = {{"Content-Type", "application/json"}};
  request.body =
      R"({"model":"m","messages":[{"role":"system","content":"You translate text that a person is typing into French."},{"role":"user","content":"Hello world"}]})";
  for (auto _ : state) {
    auto res = http.Do(base::CancelToken(), request, base::BodyOf200(1 << 20));
    if (!res || res->status != 200) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_HttpRoundTrip)->Repetitions(10)->ReportAggregatesOnly(true)->UseRealTime();

// The same request body sent by a plain kept-alive HTTP client.
void BM_RawRoundTrip(benchmark::State& state) {
  httplib::Client raw("127.0.0.1", service().port);
  raw.set_keep_alive(true);
  raw.set_tcp_nodelay(true);
  const std::string body =
      R"({"model":"m","messages":[{"role":"system","content":"You translate text that a person is typing into French."},{"role":"user","content":"Hello world"}]})";
  for (auto _ : state) {
    auto res = raw.Post("/v1/chat/completions", body, "application/json");
    if (!res || res->status != 200) state.SkipWithError("raw request failed");
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_RawRoundTrip)->Repetitions(10)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace
