#include "app/native_host.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <system_error>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include "app/update_launch.hpp"
#include "base/file.hpp"
#include "base/process.hpp"
#include "browserbridge/server.hpp"
#include "config/config.hpp"

namespace quillmere::app {
namespace {

constexpr std::string_view kChromiumScheme = "chrome-extension://";

// A Chromium extension id: 32 letters from 'a' to 'p'.
bool chromiumId(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (c < 'a' || c > 'p') return false;
  }
  return true;
}

// A Firefox extension id: an e-mail-like name or a braced GUID, printable, without spaces.
bool firefoxId(std::string_view id) {
  if (id.empty() || id.size() > 256) return false;
  for (char c : id) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
  }
  return id.find('@') != std::string_view::npos || (id.front() == '{' && id.back() == '}');
}

std::optional<BrowserCaller> chromiumCaller(std::string_view origin) {
  if (!origin.starts_with(kChromiumScheme) || !origin.ends_with('/')) return std::nullopt;
  std::string_view id = origin.substr(kChromiumScheme.size());
  id.remove_suffix(1);
  if (!chromiumId(id)) return std::nullopt;
  return BrowserCaller{BrowserFamily::Chromium, std::string(id)};
}

bool parentWindow(std::string_view arg) {
  constexpr std::string_view prefix = "--parent-window=";
  if (!arg.starts_with(prefix) || arg.size() == prefix.size()) return false;
  for (char c : arg.substr(prefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

nlohmann::json errorMessage(std::string_view why) { return {{"error", why}}; }

std::string familyWord(BrowserFamily family) {
  return family == BrowserFamily::Chromium ? "chromium" : "firefox";
}

std::filesystem::path manifestPath(const std::filesystem::path& folder) {
  return folder / (std::string(kBrowserHostName) + ".json");
}

std::expected<std::filesystem::path, std::string> settingsPath() {
  if (auto named = config::Env("CONFIG"); !named.empty()) return std::filesystem::path(named);
  auto found = config::Path();
  if (!found) return std::unexpected(found.error().Text());
  return *found;
}

// Starts this executable without arguments in a session of its own, its standard streams on the
// null device: the browser's pipes stay the browser's, and the program outlives the host.
std::expected<void, std::string> startDetached() {
  const auto executable = base::ExecutablePath();
  if (executable.empty()) return std::unexpected(std::string("the program's own path is unknown"));
  return StartProgram(executable, {});
}

}  // namespace

std::optional<BrowserCaller> RecognizeBrowserCaller(const std::vector<std::string>& args) {
  if (args.size() == 1 || (args.size() == 2 && parentWindow(args[1]))) {
    if (auto caller = chromiumCaller(args[0])) return caller;
  }
  if (args.size() == 2) {
    const std::filesystem::path manifest(args[0]);
    if (manifest.is_absolute() && manifest.filename() == manifestPath("").filename() &&
        firefoxId(args[1])) {
      return BrowserCaller{BrowserFamily::Firefox, args[1]};
    }
  }
  return std::nullopt;
}

bool ShippedExtension(const BrowserCaller& caller) {
  switch (caller.family) {
    case BrowserFamily::Chromium:
      return caller.extension == kChromiumExtensionId;
    case BrowserFamily::Firefox:
      return caller.extension == kFirefoxExtensionId;
  }
  return false;
}

std::expected<nlohmann::json, std::string> ReadHostMessage(std::istream& in) {
  std::array<char, sizeof(std::uint32_t)> prefix{};
  if (!in.read(prefix.data(), prefix.size())) return std::unexpected("no message from the browser");
  std::uint32_t length = 0;
  std::memcpy(&length, prefix.data(), sizeof length);
  if (length == 0 || length > kHostMessageLimit) {
    return std::unexpected("the browser's message has an unacceptable length");
  }
  std::string body(length, '\0');
  if (!in.read(body.data(), static_cast<std::streamsize>(length))) {
    return std::unexpected("the browser's message ended early");
  }
  auto message = nlohmann::json::parse(body, nullptr, false);
  if (!message.is_object()) return std::unexpected("the browser's message is not a JSON object");
  return message;
}

bool WriteHostMessage(std::ostream& out, const nlohmann::json& message) {
  const std::string body = message.dump();
  const auto length = static_cast<std::uint32_t>(body.size());
  std::array<char, sizeof length> prefix{};
  std::memcpy(prefix.data(), &length, sizeof length);
  out.write(prefix.data(), prefix.size());
  out.write(body.data(), static_cast<std::streamsize>(body.size()));
  out.flush();
  return static_cast<bool>(out);
}

int ServeBrowserHost(const BrowserCaller& caller, const std::filesystem::path& keyPath,
                     std::istream& in, std::ostream& out, const ShowSettings& showSettings) {
  // The message is read whatever follows, so that the browser never writes into a closed pipe.
  auto message = ReadHostMessage(in);
  if (!ShippedExtension(caller)) {
    WriteHostMessage(out, errorMessage("this extension is not paired with Quillmere"));
    return 1;
  }
  if (!message) {
    WriteHostMessage(out, errorMessage(message.error()));
    return 1;
  }
  const auto type = message->find("type");
  if (type != message->end() && *type == "show-settings") {
    auto shown = showSettings ? showSettings() : std::unexpected(std::string("not available"));
    if (!shown) {
      WriteHostMessage(out, errorMessage(shown.error()));
      return 1;
    }
    return WriteHostMessage(out, {{"shown", true}}) ? 0 : 1;
  }
  if (type == message->end() || *type != "pair") {
    WriteHostMessage(out, errorMessage("unknown request"));
    return 1;
  }
  auto key = browserbridge::TokenFile(keyPath);
  if (!key) {
    WriteHostMessage(out, errorMessage(key.error().Text()));
    return 1;
  }
  const bool written = WriteHostMessage(out, {{"key", *key}, {"port", browserbridge::kPort}});
  return written ? 0 : 1;
}

std::expected<std::vector<HostFolder>, std::string> UserHostFolders() {
#if defined(_WIN32)
  return std::unexpected("browser hosts are registered in the Windows registry by the installer");
#else
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::unexpected("$HOME is not defined");
  auto configFolder = config::UserConfigFolder();
  if (!configFolder) return std::unexpected(configFolder.error().Text());
  return std::vector<HostFolder>{
      {BrowserFamily::Chromium, *configFolder / "chromium" / "NativeMessagingHosts"},
      {BrowserFamily::Chromium, *configFolder / "google-chrome" / "NativeMessagingHosts"},
      {BrowserFamily::Firefox, std::filesystem::path(home) / ".mozilla" / "native-messaging-hosts"},
  };
#endif
}

nlohmann::ordered_json HostManifest(BrowserFamily family, const std::filesystem::path& executable) {
  nlohmann::ordered_json manifest = {
      {"name", kBrowserHostName},
      {"description", "Quillmere: pairs the browser extension with the program"},
      {"path", base::PathText(executable)},
      {"type", "stdio"},
  };
  if (family == BrowserFamily::Chromium) {
    manifest["allowed_origins"] = {std::string(kChromiumScheme) + std::string(kChromiumExtensionId) + "/"};
  } else {
    manifest["allowed_extensions"] = {kFirefoxExtensionId};
  }
  return manifest;
}

std::expected<void, std::string> InstallBrowserHost(const std::vector<HostFolder>& folders,
                                                    const std::filesystem::path& executable, bool privateFolders) {
  std::expected<void, std::string> result;
  auto fail = [&result](std::string why) {
    if (result) result = std::unexpected(std::move(why));
  };
  for (const auto& [family, folder] : folders) {
    std::error_code ec;
    if (privateFolders) {
      if (auto made = base::CreateFolders(folder); !made) {
        fail(made.error().message);
        continue;
      }
    } else {
      std::filesystem::create_directories(folder, ec);
    }
    if (ec) {
      fail(base::PathText(folder) + ": " + ec.message());
      continue;
    }
    const std::string content = HostManifest(family, executable).dump(2) + "\n";
    // Written beside its final name and renamed over it: a browser never reads half a manifest.
    auto temp = base::WriteTempFile(folder, "." + std::string(kBrowserHostName) + "-", ".tmp", content);
    if (!temp) {
      fail(temp.error().message);
      continue;
    }
    using std::filesystem::perms;
    std::filesystem::permissions(*temp, perms::owner_read | perms::owner_write | perms::group_read | perms::others_read,
                                 ec);
    auto renamed = ec ? base::SysResult<void>() : base::RenameFile(*temp, manifestPath(folder));
    if (ec || !renamed) {
      (void)base::RemoveFile(*temp);
      fail(ec ? temp->string() + ": " + ec.message() : renamed.error().message);
    }
  }
  return result;
}

std::expected<void, std::string> RemoveBrowserHost(const std::vector<HostFolder>& folders) {
  std::expected<void, std::string> result;
  for (const auto& [family, folder] : folders) {
    auto removed = base::RemoveFile(manifestPath(folder));
    if (!removed && result) result = std::unexpected(removed.error().message);
  }
  return result;
}

int BrowserHostMain(const BrowserCaller& caller) {
#if defined(_WIN32)
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  auto settings = settingsPath();
  if (!settings) {
    (void)ReadHostMessage(std::cin);
    WriteHostMessage(std::cout, errorMessage(settings.error()));
    return 1;
  }
  const auto keyPath = settings->parent_path() / browserbridge::kTokenFileName;
  return ServeBrowserHost(caller, keyPath, std::cin, std::cout, startDetached);
}

std::expected<std::vector<HostFolder>, std::string> SetUpBrowserHost(bool install,
                                                                     const std::optional<HostFolder>& folder) {
  std::vector<HostFolder> folders;
  if (folder) {
    folders.push_back(*folder);
  } else {
    auto user = UserHostFolders();
    if (!user) return std::unexpected(user.error());
    folders = std::move(*user);
  }
  std::expected<void, std::string> done;
  if (install) {
    const auto executable = base::ExecutablePath();
    if (executable.empty()) return std::unexpected(std::string("the program's own path is unknown"));
    done = InstallBrowserHost(folders, executable, !folder);
  } else {
    done = RemoveBrowserHost(folders);
  }
  if (!done) return std::unexpected(done.error());
  return folders;
}

int BrowserHostSetupMain(const BrowserHostSetup& setup) {
  if (!setup.error.empty()) {
    std::fprintf(stderr, "quillmere: %s\n", setup.error.c_str());
    return 2;
  }
  auto folders = SetUpBrowserHost(setup.install, setup.folder);
  if (!folders) {
    std::fprintf(stderr, "quillmere: %s\n", folders.error().c_str());
    return 1;
  }
  for (const auto& [family, folder] : *folders) {
    std::printf("%s %s (%s)\n", setup.install ? "installed" : "removed", base::PathText(manifestPath(folder)).c_str(),
                familyWord(family).c_str());
  }
  return 0;
}

}  // namespace quillmere::app
