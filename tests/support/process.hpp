#pragma once

// Runs the program as a real child process, collecting its standard output and error.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillmere::testing {

class Process {
 public:
  // env: variables to set (a nullopt value removes the variable) on top of this process's.
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::optional<std::string>>& env = {},
          const std::string& workingDirectory = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits until standard error holds text; returns whether it did in time.
  bool WaitForError(const std::string& text, std::chrono::milliseconds limit);
  // Waits for the exit; the exit status, or nullopt when it is still running (or was killed).
  std::optional<int> Wait(std::chrono::milliseconds limit);
  void Signal(int sig);
  bool Running();

  std::string Out();
  std::string Err();

 private:
  void Reap(bool block);

  int pid_ = -1;
  std::optional<int> status_;
  bool killed_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::thread outReader_, errReader_;
};

}  // namespace quillmere::testing
