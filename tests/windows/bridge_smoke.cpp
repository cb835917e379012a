// The browser bridge's transport and pairing key file under Wine: a listening socket on the
// loopback interface that a client reaches, the errors of a taken port and of an address that is
// not the loopback's, peers that go away, a listener that is shut down while accepting, and a
// key file that is kept to its owner.

#include <winsock2.h>

#include "access.hpp"
#include "smoke.hpp"

#include <ws2tcpip.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/file.hpp"
#include "browserbridge/keyfile.hpp"
#include "browserbridge/socket.hpp"
#include "update/platform.hpp"

namespace {

using namespace quillmere;
namespace net = browserbridge::net;
namespace fs = std::filesystem;

SOCKET connectTo(std::uint16_t port) {
  const SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    closesocket(client);
    return INVALID_SOCKET;
  }
  return client;
}

void transport() {
  auto listener = net::Listen("127.0.0.1", 0, 16);
  if (!smoke::Check(listener.has_value(), "a socket listens on 127.0.0.1")) return;
  const std::uint16_t port = net::LocalPort(*listener);
  smoke::Check(port != 0, "on a port of its own (" + std::to_string(port) + ")");

  sockaddr_in bound{};
  int length = sizeof bound;
  getsockname(static_cast<SOCKET>(*listener), reinterpret_cast<sockaddr*>(&bound), &length);
  smoke::Check(ntohl(bound.sin_addr.s_addr) == INADDR_LOOPBACK, "bound to the loopback address only");

  auto again = net::Listen("127.0.0.1", port, 16);
  smoke::Check(!again && again.error() == EADDRINUSE, "a second listener on the port fails with EADDRINUSE");
  if (!again) smoke::Note(std::string("the C library's text for it: ") + std::strerror(again.error()));
  auto outside = net::Listen("0.0.0.0", 0, 16);
  smoke::Check(!outside && outside.error() == 0, "an address other than the loopback's is not listened on");
  if (outside) net::Close(*outside);
  auto noAddress = net::Listen("no such host", 0, 16);
  smoke::Check(!noAddress && noAddress.error() == 0, "a host that is no address fails with 0");

  const SOCKET client = connectTo(port);
  if (!smoke::Check(client != INVALID_SOCKET, "a client connects")) return;
  net::Socket server = 0;
  smoke::Check(net::Accept(*listener, server) == 1, "the connection is accepted");
  net::SetNoDelay(server);

  char buffer[16] = {};
  smoke::Check(net::Receive(server, buffer, sizeof buffer) == net::kWouldBlock, "nothing to read yet: would block");
  const auto soon = net::Clock::now() + std::chrono::milliseconds(100);
  smoke::Check(net::Wait(server, false, soon) == 0, "waiting for data ends at the deadline");
  send(client, "ping", 4, 0);
  smoke::Check(net::Wait(server, false, net::Clock::now() + std::chrono::seconds(5)) == 1, "data makes it readable");
  const long got = net::Receive(server, buffer, sizeof buffer);
  smoke::Check(got == 4 && std::string(buffer, 4) == "ping", "the client's bytes arrive");
  smoke::Check(net::Wait(server, true, net::Clock::now() + std::chrono::seconds(5)) == 1 &&
                   net::Send(server, "pong", 4) == 4,
               "an answer is sent");
  char answer[8] = {};
  smoke::Check(recv(client, answer, sizeof answer, 0) == 4 && std::string(answer, 4) == "pong",
               "the client receives it");

  // A second connection that stays, and the first one closed by its client.
  const SOCKET staying = connectTo(port);
  net::Socket second = 0;
  smoke::Check(staying != INVALID_SOCKET && net::Accept(*listener, second) == 1, "a second connection is accepted");
  closesocket(client);
  std::vector<bool> gone;
  const net::Socket socks[] = {server, second};
  smoke::WaitFor([&] {
    net::PeersGone(socks, std::chrono::milliseconds(200), gone);
    return gone.size() == 2 && gone[0];
  });
  smoke::Check(gone.size() == 2 && gone[0] && !gone[1], "a peer that closed is seen gone, the other is not");
  smoke::Check(net::Receive(server, buffer, sizeof buffer) == 0, "reading the closed one gives the end");

  // Shutting the listener down wakes a thread that waits to accept.
  std::atomic<long> accepted{1};
  std::atomic<bool> returned{false};
  std::thread acceptor([&] {
    net::Socket ignored = 0;
    accepted = net::Accept(*listener, ignored);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  net::Shutdown(*listener);
  smoke::Check(smoke::WaitFor([&] { return returned.load(); }, std::chrono::seconds(3)) && accepted == -1,
               "a listener shut down ends the wait to accept with -1");
  acceptor.join();

  net::Shutdown(server);
  net::Close(server);
  // The server ends the second connection first, so that it waits out its close on the port.
  net::Shutdown(second);
  net::Close(second);
  char rest[4];
  while (recv(staying, rest, sizeof rest, 0) > 0) {
  }
  closesocket(staying);
  net::Close(*listener);
  auto restarted = net::Listen("127.0.0.1", port, 16);
  smoke::Check(restarted.has_value(), "a restarted listener binds the port again at once");
  if (restarted) net::Close(*restarted);
}

void keyFile() {
  const fs::path folder = update::platform::TempFolder() / ("quillmere-bridge-" + std::to_string(GetCurrentProcessId()));
  (void)base::CreateFolders(folder);

  // A key file made by an older version or by hand, open to everyone.
  const fs::path open = folder / L"browser-token";
  PSECURITY_DESCRIPTOR everyone = nullptr;
  ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;WD)", SDDL_REVISION_1, &everyone, nullptr);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, everyone, FALSE};
  HANDLE file = CreateFileW(open.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(file, "0123", 4, &written, nullptr);
  CloseHandle(file);
  LocalFree(everyone);

  smoke::Note("a key file open to everyone:");
  const auto before = smoke::AccessOf(open);
  smoke::Check(!before.second, "it allows others before");
  auto changed = browserbridge::keyfile::KeepToOwner(open);
  smoke::Check(changed.has_value() && *changed, "it is kept to its owner, and that is reported as a change");
  smoke::Note("afterwards:");
  const auto after = smoke::AccessOf(open);
  smoke::Check(after.first == 1 && after.second, "only the user may open it now");
  changed = browserbridge::keyfile::KeepToOwner(open);
  smoke::Check(changed.has_value() && !*changed, "a second time nothing changes");
  smoke::Check(base::ReadFile(open).value_or("") == "0123", "its content is untouched");

  // A key file written as the bridge writes it.
  auto fresh = base::WriteTempFile(folder, ".browser-token-", ".tmp", std::string(64, 'a'));
  if (smoke::Check(fresh.has_value(), "a key file is written as the bridge writes it")) {
    changed = browserbridge::keyfile::KeepToOwner(*fresh);
    smoke::Check(changed.has_value() && !*changed, "it is the user's alone from the start");
  }

  auto missing = browserbridge::keyfile::KeepToOwner(folder / L"none");
  smoke::Check(!missing.has_value(), "a missing file is an error");
  std::error_code ec;
  fs::remove_all(folder, ec);
}

}  // namespace

int main() {
  transport();
  keyFile();
  return smoke::Finish();
}
