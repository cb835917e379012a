// A stand-in for a released program, for staging tests. Its behaviour is a line appended to
// its own file after the marker "\nSTANDIN:" (the file still runs: the loader ignores trailing
// bytes):
//   version <text>   answers "--version FILE" by writing <text> into FILE
//   hang             never answers
//   fail             exits with status 3
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "--version") return 2;
  std::ifstream self("/proc/self/exe", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
  const std::string marker = std::string("\nSTAND") + "IN:";
  const std::size_t at = bytes.rfind(marker);
  const std::string order = at == std::string::npos ? std::string() : bytes.substr(at + marker.size());
  if (order.starts_with("hang")) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (order.starts_with("fail")) return 3;
  if (order.starts_with("version ")) {
    std::ofstream(argv[2], std::ios::binary) << order.substr(8);
    return 0;
  }
  return 4;
}
