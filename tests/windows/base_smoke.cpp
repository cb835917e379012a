// The base, update and relaunch adapters under Wine: owner-only files replaced atomically, the
// hidden attribute, the move that waits for a file held open, the trial run of a program, a
// detached start whose awkward arguments arrive exactly, the fatal-error report, and process
// facts. The program runs itself for the other side of those: --echo, --exit, --hang, --crash.

#include "access.hpp"
#include "smoke.hpp"

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <shellapi.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/update_launch.hpp"
#include "base/cancel.hpp"
#include "base/crash.hpp"
#include "base/file.hpp"
#include "base/localtime.hpp"
#include "base/process.hpp"
#include "base/windows/command_line.hpp"
#include "base/windows/owner_only.hpp"
#include "update/platform.hpp"

namespace {

using namespace quillmere;
namespace fs = std::filesystem;
namespace platform = update::platform;

std::vector<std::wstring> ownArguments() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::wstring> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  LocalFree(argv);
  return args;
}

// Each argument as "<length>:<UTF-8 bytes>\n", so that blanks, quotes and line breaks survive.
std::string encode(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += std::to_string(a.size()) + ":" + a + "\n";
  return out;
}

fs::path scratch() {
  static const fs::path folder = platform::TempFolder() / ("quillmere-smoke-" + std::to_string(GetCurrentProcessId()));
  return folder;
}

void files() {
  const fs::path folder = scratch() / "a" / "b";
  smoke::Check(base::CreateFolders(folder).has_value(), "nested folders are created");
  smoke::Check(base::CreateFolders(folder).has_value(), "creating them again is no error");
  const fs::path settings = folder / "settings.json";
  smoke::Check(base::WriteFile(settings, "old").has_value(), "a file is written");

  auto temp = base::WriteTempFile(folder, "settings-", ".tmp", "{\"schema\": 2}");
  if (!smoke::Check(temp.has_value(), "a temporary file is written beside it")) return;
  smoke::Check(temp->filename().wstring().starts_with(L"settings-") && temp->extension() == L".tmp",
               "its name is prefix, digits, suffix");
  const auto [entries, userOnly] = smoke::AccessOf(*temp);
  smoke::Check(entries == 1 && userOnly, "the temporary file allows the user alone");
  smoke::Check(base::RenameFile(*temp, settings).has_value(), "it replaces the file (MoveFileExW)");
  auto read = base::ReadFile(settings);
  smoke::Check(read.has_value() && *read == "{\"schema\": 2}", "the new content is read back");
  smoke::Check(!base::FileExists(*temp).value_or(true), "the temporary name is gone");

  auto missing = base::ReadFile(folder / "none.json");
  smoke::Check(!missing && missing.error().NotFound(), "reading a missing file is NotFound");
  if (!missing) smoke::Note(missing.error().message);
  auto linked = base::HardLink(settings, folder / "second");
  smoke::Check(linked.has_value(), "a second name is made");
  linked = base::HardLink(settings, folder / "second");
  smoke::Check(!linked && linked.error().Exists(), "a second name over an existing one is Exists");
  smoke::Check(base::RemoveFile(folder / "second").has_value() && base::RemoveFile(folder / "second").has_value(),
               "removing a file, and removing it again, are no errors");
  auto onFile = base::CreateFolders(settings / "x");
  smoke::Check(!onFile.has_value(), "a folder inside a file cannot be created");

  // The log: appended to across opens, read while it is open, renamed away while it is open.
  const fs::path log = folder / "quillmere.log";
  for (const char* line : {"first\n", "second\n"}) {
    auto opened = base::OpenAppend(log);
    if (!smoke::Check(opened.has_value(), "the log opens for appending")) return;
    std::fputs(line, *opened);
    std::fflush(*opened);
    auto during = base::ReadFile(log);
    smoke::Check(during.has_value(), "the log can be read while it is open");
    if (std::string(line) == "second\n") {
      smoke::Check(base::RenameFile(log, fs::path(log).concat(".1")).has_value(), "the open log can be renamed");
    }
    std::fclose(*opened);
  }
  auto appended = base::ReadFile(fs::path(log).concat(".1"));
  smoke::Check(appended.has_value() && *appended == "first\nsecond\n", "the second open appended to the first");
  const auto [logEntries, logUserOnly] = smoke::AccessOf(fs::path(log).concat(".1"));
  smoke::Check(logEntries == 1 && logUserOnly, "the log allows the user alone");
  const fs::path fresh = folder / "export.zip";
  smoke::Check(base::CreateNewFile(fresh).has_value(), "a new file is created");
  auto again = base::CreateNewFile(fresh);
  smoke::Check(!again && again.error().Exists(), "creating it again is Exists");

  // A name outside the ANSI code page (Cyrillic and Chinese together fit none) goes between
  // UTF-8 text and the system's UTF-16 names unchanged.
  const std::string name = "Дмитрий 世界.txt";
  const std::wstring wide = L"\u0414\u043c\u0438\u0442\u0440\u0438\u0439 \u4e16\u754c.txt";
  const fs::path named = folder / base::PathOf(name);
  smoke::Check(named.filename().wstring() == wide, "a UTF-8 name becomes the same UTF-16 name");
  smoke::Check(base::WriteFile(named, "x").has_value() &&
                   GetFileAttributesW((folder.wstring() + L"\\" + wide).c_str()) != INVALID_FILE_ATTRIBUTES,
               "a file is made under that name");
  smoke::Check(base::PathText(named.filename()) == name, "and its name reads back as the same UTF-8 text");
}

void hidden() {
  const fs::path file = scratch() / ".quillmere.exe.old-1";
  (void)base::WriteFile(file, "old program");
  platform::MarkHidden(file);
  const DWORD attributes = GetFileAttributesW(file.c_str());
  smoke::Check(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_HIDDEN) != 0,
               "a file marked hidden has the hidden attribute");
}

// What the installer does with a file that another process holds: try, and try again while the
// system says the file is in use, until the time limit.
std::optional<platform::RenameFailure> moveWithWait(const fs::path& from, const fs::path& to,
                                                    std::chrono::milliseconds limit, int& attempts) {
  std::optional<platform::RenameFailure> failed;
  smoke::WaitFor(
      [&] {
        ++attempts;
        failed = platform::Rename(from, to);
        return !failed || !failed->inUse;
      },
      limit);
  return failed;
}

void moveHeldFile() {
  const fs::path from = scratch() / "running.exe";
  const fs::path to = scratch() / "aside.exe";
  (void)base::WriteFile(from, "program");
  HANDLE held = CreateFileW(from.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (!smoke::Check(held != INVALID_HANDLE_VALUE, "the file is held open without sharing")) return;

  int attempts = 0;
  auto failed = moveWithWait(from, to, std::chrono::milliseconds(600), attempts);
  smoke::Check(failed && failed->inUse, "a move of the held file gives up after its limit, the file in use");
  if (failed) smoke::Note(failed->message);

  const auto start = std::chrono::steady_clock::now();
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    CloseHandle(held);
  });
  attempts = 0;
  failed = moveWithWait(from, to, std::chrono::seconds(5), attempts);
  closer.join();
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  smoke::Check(!failed && attempts > 1, "the move waits and succeeds once the file is closed (after " +
                                            std::to_string(waited.count()) + " ms, " + std::to_string(attempts) +
                                            " attempts)");
  smoke::Check(GetFileAttributesW(to.c_str()) != INVALID_FILE_ATTRIBUTES, "the file is at its new name");

  (void)base::WriteFile(from, "other");
  auto exists = platform::RenameNoReplace(from, to);
  smoke::Check(exists && exists->exists && !exists->inUse, "a move that may not replace is told the target exists");
}

void partialFiles() {
  const fs::path partial = scratch() / "release.zip.part";
  auto first = platform::OpenLocked(partial);
  if (!smoke::Check(first.has_value(), "a partial download is opened and held")) return;
  smoke::Check((*first)->Write(std::span<const char>("abc", 3)).has_value(), "it is written");
  auto second = platform::OpenLocked(partial);
  smoke::Check(!second && second.error().busy, "a second download of it is told it is held");
  auto reader = platform::OpenForReading(partial);
  if (smoke::Check(reader.has_value(), "it can be read while held")) {
    char buffer[8] = {};
    smoke::Check(std::fread(buffer, 1, sizeof buffer, *reader) == 3 && std::string(buffer) == "abc",
                 "the reader sees what was written");
    std::fclose(*reader);
  }
  smoke::Check((*first)->Truncate().has_value() && (*first)->Write(std::span<const char>("xy", 2)).has_value() &&
                   (*first)->Size().value_or(-1) == 2,
               "after a truncation it is written from the start");
  auto renamed = platform::RenameNoReplace(partial, scratch() / "release.zip");
  smoke::Check(!renamed, "the held file takes its final name while open");
  smoke::Check((*first)->Close().has_value(), "and is closed");

  const fs::path target = scratch() / "target.txt";
  const fs::path link = scratch() / "link.txt";
  (void)base::WriteFile(target, "t");
  if (CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    const DWORD attributes = GetFileAttributesW(link.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      // Wine 8 makes a link that Windows programs cannot see as one.
      smoke::Note("the link shows no reparse point (attributes " + std::to_string(attributes) + ", error " +
                  std::to_string(GetLastError()) + "): not tried");
    } else {
      auto through = platform::Open(link, platform::OpenMode::Keep);
      smoke::Check(!through && through.error().find("symbolic link") != std::string::npos,
                   "a link in a file's place is not opened");
    }
  } else {
    smoke::Note("no symbolic link could be made here (error " + std::to_string(GetLastError()) + "): not tried");
  }
}

// Folders that may hold downloads and staged programs. Wine keeps no access lists here: it makes
// them up from the mode bits, and a folder it creates never gets more than the umask allows.
void privacy() {
  struct Case {
    const wchar_t* name;
    const wchar_t* access;  // nullptr: as CreateFolders makes it
    bool othersMayRead;
    bool passes;
    bool underWine;  // whether Wine can keep that access
  } cases[] = {
      {L"own", nullptr, false, true, true},
      {L"readable", L"D:P(A;;FA;;;%ls)(A;;FR;;;WD)", false, false, true},
      {L"readable-downloads", L"D:P(A;;FA;;;%ls)(A;;FR;;;WD)", true, true, true},
      {L"writable", L"D:P(A;;FA;;;%ls)(A;;FA;;;WD)", true, false, false},
  };
  const std::wstring user = base::UserSid().value_or(L"");
  for (const auto& c : cases) {
    if (!c.underWine && smoke::UnderWine()) {
      smoke::Note("the folder " + base::Narrow(c.name) + ": Wine cannot keep its access list, not tried");
      continue;
    }
    const fs::path folder = scratch() / c.name;
    if (c.access == nullptr) {
      (void)base::CreateFolders(folder);
    } else {
      wchar_t sddl[256];
      std::swprintf(sddl, 256, c.access, user.c_str());
      PSECURITY_DESCRIPTOR descriptor = nullptr;
      ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr);
      SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
      CreateDirectoryW(folder.c_str(), &attributes);
      LocalFree(descriptor);
    }
    auto checked = platform::CheckPrivate(folder, c.othersMayRead);
    smoke::Check(checked.has_value() == c.passes,
                 "the privacy check of a folder " + base::Narrow(c.name) + (c.passes ? " passes" : " fails"));
    if (!checked) smoke::Note(checked.error());
  }
  if (smoke::UnderWine()) {
    const std::string name = "quillmere-privacy-" + std::to_string(GetCurrentProcessId());
    const fs::path folder = fs::path(L"Z:\\tmp") / name;
    (void)base::CreateFolders(folder);
    smoke::RunHost("chmod 0777 /tmp/" + name);
    auto checked = platform::CheckPrivate(folder, true);
    smoke::Check(!checked, "the privacy check of a folder with mode 0777 fails");
    if (!checked) smoke::Note(checked.error());
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
}

void runs(const fs::path& self) {
  const base::CancelToken cancel;
  struct Case {
    std::vector<std::string> args;
    std::chrono::milliseconds limit;
    std::string error;  // empty: success
  } cases[] = {
      {{"--exit", "0"}, std::chrono::seconds(20), ""},
      {{"--exit", "3"}, std::chrono::seconds(20), "exit status 3"},
      {{"--hang"}, std::chrono::milliseconds(1500), "no answer within 1500ms"},
  };
  for (const auto& c : cases) {
    auto ran = platform::Run(cancel, self, c.args, c.limit);
    const std::string got = ran ? "" : ran.error();
    smoke::Check(got == c.error, "a trial run of " + c.args.front() + " gives \"" + got + "\"");
  }
  auto absent = platform::Run(cancel, scratch() / "absent.exe", {}, std::chrono::seconds(5));
  smoke::Check(!absent, "a program that does not exist does not start");
}

void quoting(const fs::path& self) {
  const std::vector<std::string> awkward = {
      "plain",      "two words",      "",           "say \"hi\"",  "trailing\\",  "trailing space\\",
      "\\\\server\\share\\", "a\\\\\"b",  "\"",   "\\\"",       "tab\there",   "line\nbreak",
      "\xE8\xAF\x91\xE6\x96\x87 \xF0\x9F\x98\x80", "--background", "C:\\Program Files\\Quillmere\\",
  };
  std::vector<std::wstring> wide;
  for (const auto& a : awkward) wide.push_back(base::Wide(a));
  // The command line is what CommandLineToArgvW reads back: checked here without a process.
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(base::CommandLine(self.native(), wide).c_str(), &argc);
  bool same = argc == static_cast<int>(wide.size()) + 1;
  for (int i = 1; same && i < argc; ++i) same = wide[static_cast<std::size_t>(i - 1)] == argv[i];
  LocalFree(argv);
  smoke::Check(same, "CommandLineToArgvW reads every awkward argument back from the quoted line");

  const fs::path out = scratch() / "echo.txt";
  std::vector<std::string> args = {"--echo", base::Narrow(out.native())};
  args.insert(args.end(), awkward.begin(), awkward.end());
  auto started = app::StartProgram(self, args);
  if (!smoke::Check(started.has_value(), "a detached process is started")) {
    smoke::Note(started.error());
    return;
  }
  std::string echoed;
  smoke::WaitFor([&] {
    auto text = base::ReadFile(out);
    if (text) echoed = *text;
    return text.has_value();
  });
  smoke::Check(echoed == encode(awkward), "it receives the awkward arguments exactly");
  if (echoed != encode(awkward)) smoke::Note(echoed);
}

void crashes(const fs::path& self) {
  struct Case {
    const char* mode;
    std::string first;
    std::string second;
  } cases[] = {
      {"--crash", "fatal: segmentation fault\n", ""},
      {"--abort", "fatal: aborted\n", ""},
      {"--throw", "fatal: uncaught exception\n", "fatal: aborted\n"},
  };
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE null = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr);
  for (const auto& c : cases) {
    const fs::path report = scratch() / (std::string(c.mode + 2) + ".log");
    std::wstring line = base::CommandLine(self.native(), {base::Wide(c.mode), report.native()});
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = startup.hStdOutput = startup.hStdError = null;
    PROCESS_INFORMATION process{};
    if (!smoke::Check(CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                     nullptr, &startup, &process) != FALSE,
                      std::string("the crashing child starts: ") + c.mode)) {
      continue;
    }
    const bool ended = WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0;
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    const std::string text = base::ReadFile(report).value_or("");
    char exit[16];
    std::snprintf(exit, sizeof exit, "0x%08lX", static_cast<unsigned long>(code));
    smoke::Note(std::string(c.mode) + " exit " + exit + ", report:\n" + text.substr(0, 600));
    const bool frames = text.find("base_smoke.exe+0x") != std::string::npos;
    smoke::Check(ended && text.starts_with("earlier line\n" + c.first) &&
                     (c.second.empty() || text.find(c.second) != std::string::npos) && frames,
                 std::string("the report of ") + c.mode + " is \"" + c.first.substr(0, c.first.size() - 1) +
                     "\" with stack frames, at the end of the file");
  }
  CloseHandle(null);
}

void facts() {
  const fs::path exe = base::ExecutablePath();
  smoke::Check(exe.is_absolute() && exe.filename() == L"base_smoke.exe", "the executable path is this program's");
  const int before = base::ThreadCount();
  std::atomic<bool> stop{false};
  std::thread extra([&] {
    while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  const int during = base::ThreadCount();
  stop = true;
  extra.join();
  smoke::Check(before >= 1 && during == before + 1,
               "the thread count sees a new thread (" + std::to_string(before) + " -> " + std::to_string(during) + ")");
  smoke::Check(base::ProcessID() == static_cast<long>(GetCurrentProcessId()), "the process id is this process's");

  SYSTEMTIME now{};
  GetLocalTime(&now);
  const std::tm local = base::LocalTime(std::chrono::system_clock::now());
  smoke::Check(local.tm_year + 1900 == now.wYear && local.tm_mon + 1 == now.wMonth && local.tm_mday == now.wDay &&
                   local.tm_hour == now.wHour,
               "the local time agrees with the system's local time");
}

// The other side of the checks, when the program is run by itself.
int child(const std::vector<std::wstring>& args) {
  const std::wstring& mode = args[1];
  if (mode == L"--echo") {
    std::vector<std::string> rest;
    for (std::size_t i = 3; i < args.size(); ++i) rest.push_back(base::Narrow(args[i]));
    const fs::path out(args[2]);
    auto temp = base::WriteTempFile(out.parent_path(), "echo-", ".tmp", encode(rest));
    return temp && base::RenameFile(*temp, out) ? 0 : 1;
  }
  if (mode == L"--exit") return static_cast<int>(std::wcstol(args[2].c_str(), nullptr, 10));
  if (mode == L"--hang") {
    Sleep(60000);
    return 0;
  }
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  const int fd = _wopen(args[2].c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (fd < 0) return 2;
  base::SetCrashOutput(fd);
  // A line logged before the crash, through the C runtime, and the file's position moved back.
  _write(fd, "earlier line\n", 13);
  _lseek(fd, 0, SEEK_SET);
  if (mode == L"--crash") {
    volatile std::uintptr_t address = 0;
    *reinterpret_cast<volatile int*>(address) = 1;
  } else if (mode == L"--abort") {
    std::abort();
  } else if (mode == L"--throw") {
    throw std::runtime_error("never caught");
  }
  return 2;
}

}  // namespace

int main() {
  const auto args = ownArguments();
  if (args.size() >= 2) return child(args);
  (void)base::CreateFolders(scratch());
  const fs::path self = base::ExecutablePath();
  files();
  hidden();
  moveHeldFile();
  partialFiles();
  privacy();
  runs(self);
  quoting(self);
  crashes(self);
  facts();
  std::error_code ec;
  fs::remove_all(scratch(), ec);
  return smoke::Finish();
}
