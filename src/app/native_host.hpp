#pragma once

// The browser's way to the pairing key: a native-messaging host. A browser starts the program
// with fixed arguments when the companion extension asks for the key; the program answers that
// one message with the key from "browser-token" beside the settings file and exits. It answers
// only the extensions it ships with. The host manifests that tell the browsers where the program
// is are written into their native-messaging folders, and removed again.

#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillmere::app {

// The host's name, as the extension asks for it and as its manifests are named.
inline constexpr std::string_view kBrowserHostName = "app.quillmere.pairing";

// The extensions the program ships with, and the only ones it answers. The Chromium id follows
// from the public "key" of the extension's manifest; the Firefox id is the one the manifest
// gives to Gecko.
inline constexpr std::string_view kChromiumExtensionId = "kfpomllefcbhdhnkelhofdhdfkoeepnb";
inline constexpr std::string_view kFirefoxExtensionId = "browser@quillmere.app";

// The largest message the host reads from the browser; the extension sends a few bytes.
inline constexpr std::uint32_t kHostMessageLimit = 4096;

enum class BrowserFamily { Chromium, Firefox };

// Who started the host: the browser family and the calling extension's id.
struct BrowserCaller {
  BrowserFamily family = BrowserFamily::Chromium;
  std::string extension;

  friend bool operator==(const BrowserCaller&, const BrowserCaller&) = default;
};

// Recognises the arguments (without the program path) a browser starts a native host with:
// Chromium passes the caller's origin "chrome-extension://<id>/", on Windows followed by
// "--parent-window=<n>"; Firefox passes the path of the host's manifest (named after the host)
// and the extension's id. Anything else is none.
std::optional<BrowserCaller> RecognizeBrowserCaller(const std::vector<std::string>& args);

// Whether the caller is one of the extensions the program ships with.
bool ShippedExtension(const BrowserCaller& caller);

// One message of the native-messaging framing: a 32-bit length in the machine's byte order, then
// that many bytes of UTF-8 JSON. Reading fails on a short or empty stream, a length of 0 or above
// kHostMessageLimit, or a body that is not a JSON object.
std::expected<nlohmann::json, std::string> ReadHostMessage(std::istream& in);
bool WriteHostMessage(std::ostream& out, const nlohmann::json& message);

// Serves one browser call: reads the extension's message from in and writes the answer to out.
// {"type": "pair"} is answered {"key": <the pairing key>, "port": <the bridge's port>};
// {"type": "show-settings"} runs showSettings and is answered {"shown": true}. Anything else, an
// extension the program does not ship with, a key that cannot be had or a failure of
// showSettings is answered {"error": <why>}. The key is read (or created, as the program does at
// start) at keyPath. Returns the process's exit status: 0 when the request was carried out.
using ShowSettings = std::function<std::expected<void, std::string>()>;
int ServeBrowserHost(const BrowserCaller& caller, const std::filesystem::path& keyPath,
                     std::istream& in, std::ostream& out, const ShowSettings& showSettings = {});

// A native-messaging folder of one browser family.
struct HostFolder {
  BrowserFamily family = BrowserFamily::Chromium;
  std::filesystem::path folder;

  friend bool operator==(const HostFolder&, const HostFolder&) = default;
};

// The user's own native-messaging folders: Chromium's and Google Chrome's under the user's
// configuration folder ($XDG_CONFIG_HOME, default ~/.config), and Firefox's ~/.mozilla one.
std::expected<std::vector<HostFolder>, std::string> UserHostFolders();

// The host manifest for one browser family, naming the executable and the shipped extension.
nlohmann::ordered_json HostManifest(BrowserFamily family, const std::filesystem::path& executable);

// Writes the manifest (readable by everyone, as browsers may run as another user than the
// packager) into each folder, creating missing folders; or removes it (an absent one is no
// error). Missing folders are made readable by everyone for a packager's system folders, and by
// the user alone (privateFolders) in the user's own configuration, where they may be a browser's
// profile folder that it has not made yet. The first failure is returned with the path and the
// system's text; the other folders are still tried.
std::expected<void, std::string> InstallBrowserHost(const std::vector<HostFolder>& folders,
                                                    const std::filesystem::path& executable,
                                                    bool privateFolders = false);
std::expected<void, std::string> RemoveBrowserHost(const std::vector<HostFolder>& folders);

// The packagers' form: "--install-browser-host" or "--remove-browser-host", alone (the user's
// folders) or followed by "chromium" or "firefox" and one folder (for example a system-wide
// one). error says what is wrong with the rest of the arguments.
struct BrowserHostSetup {
  bool install = true;
  std::optional<HostFolder> folder;  // none: the user's folders
  std::string error;
};

// Installs (or removes) this executable's host manifest in the given folder, or in the user's
// folders when none is given: what the settings window does when the user turns the browser
// extension on or off. Returns the folders written.
std::expected<std::vector<HostFolder>, std::string> SetUpBrowserHost(bool install,
                                                                     const std::optional<HostFolder>& folder = {});

// Runs a browser's call with the pairing key beside the settings file, on the standard streams.
// Showing the settings starts this executable once more, detached: a running program shows its
// settings window, otherwise the program starts.
int BrowserHostMain(const BrowserCaller& caller);
// Runs the packagers' form against this executable; says what it did on standard output.
int BrowserHostSetupMain(const BrowserHostSetup& setup);

}  // namespace quillmere::app
