// A stand-in for a released program, for the update flows' tests. Its version is the text after
// the marker "\nRELAUNCH:" at the end of its own file (the file still runs: the loader ignores
// trailing bytes).
//   --version FILE   writes the version into FILE, as the program does
//   anything else    a start of the program: writes its version and arguments, one per line,
//                    into the file named by QUILLMERE_TEST_RELAUNCH_REPORT
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  std::ifstream self("/proc/self/exe", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
  const std::string marker = std::string("\nRELAUNCH") + ":";
  const std::size_t at = bytes.rfind(marker);
  const std::string version = at == std::string::npos ? std::string() : bytes.substr(at + marker.size());
  if (argc == 3 && std::string(argv[1]) == "--version") {
    std::ofstream(argv[2], std::ios::binary) << version;
    return 0;
  }
  const char* report = std::getenv("QUILLMERE_TEST_RELAUNCH_REPORT");
  if (!report) return 2;
  std::string text = version;
  for (int i = 1; i < argc; ++i) text += std::string("\n") + argv[i];
  // Written whole and then put in place, so that a reader never sees half of it.
  const std::string partial = std::string(report) + ".partial";
  std::ofstream(partial, std::ios::binary) << text;
  return std::rename(partial.c_str(), report) == 0 ? 0 : 3;
}
