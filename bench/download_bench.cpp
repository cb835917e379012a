// Streaming a 100 MiB installer from a loopback server to disk, with its SHA-256 checked: the
// throughput, and how far the process's resident memory rises above what it held before
// (counter rss_growth_MiB, from the peak the kernel records after it was reset).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sodium.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "update/update.hpp"

namespace {

using namespace quillmere;
namespace fs = std::filesystem;

constexpr std::size_t kBlock = 1 << 20;
constexpr std::size_t kSize = 100 * kBlock;

// The file is one random mebibyte repeated: generated as it is sent, never held whole.
struct Server {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::string block;
  std::string sha256;

  Server() : block(kBlock, '\0') {
    std::mt19937 gen(11);
    for (char& c : block) c = static_cast<char>(gen() & 0xff);
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    for (std::size_t i = 0; i < kSize / kBlock; ++i) {
      crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(block.data()), block.size());
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    char hex[sizeof digest * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    sha256 = hex;

    server.Get("/big.zip", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kSize, "application/zip", [this](size_t offset, size_t length, httplib::DataSink& sink) {
        const std::size_t at = offset % kBlock;
        sink.write(block.data() + at, std::min(length, kBlock - at));
        return true;
      });
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    server.stop();
    thread.join();
  }
};

long statusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

void BM_Download100MiB(benchmark::State& state) {
  static Server server;
  // Downloads go only to a folder of the user's that others cannot reach: a fresh private one.
  std::string pattern = (fs::temp_directory_path() / "quillmere-download-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("cannot create a private folder");
    return;
  }
  const fs::path parent = pattern;
  const fs::path folder = parent / "downloads";
  update::Asset asset;
  asset.url = "http://127.0.0.1:" + std::to_string(server.port) + "/big.zip";
  asset.sha256 = server.sha256;
  asset.size = static_cast<std::int64_t>(kSize);
  update::Client client;
  client.version = "0.0.0";
  const std::vector<fs::path> folders{folder};

  // Warm up the client once, then take the idle size and reset the kernel's peak.
  fs::remove_all(folder);
  (void)client.Download(base::CancelToken(), nullptr, asset, folders);
  fs::remove_all(folder);
  std::ofstream("/proc/self/clear_refs") << "5";
  const long idle = statusKiB("VmRSS:");

  for (auto _ : state) {
    auto path = client.Download(base::CancelToken(), nullptr, asset, folders);
    if (!path) {
      state.SkipWithError(path.error().Text().c_str());
      break;
    }
    state.PauseTiming();
    fs::remove_all(folder);
    state.ResumeTiming();
  }
  const long peak = statusKiB("VmHWM:");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kSize));
  state.counters["rss_growth_MiB"] = static_cast<double>(peak - idle) / 1024.0;
  fs::remove_all(parent);
}
BENCHMARK(BM_Download100MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
