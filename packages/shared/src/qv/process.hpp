// Child processes: a program and its arguments as a vector (never a shell string), extra
// environment, standard input bytes, and each output captured, discarded, appended to a file
// or inherited. Starting failures throw qv::Error with the system's message.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::process {

enum class Output { Capture, Discard, Inherit, AppendToFile };

struct Options {
  std::string program;  // a path, or a name looked up on PATH
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // added to the current environment
  std::optional<std::string> stdinData;                  // nullopt: /dev/null
  Output stdoutMode = Output::Capture;
  Output stderrMode = Output::Capture;
  std::filesystem::path stdoutFile, stderrFile;  // for AppendToFile (created if absent)
  bool newSession = false;                       // detach from the terminal (setsid)
};

struct Result {
  int exitCode = -1;  // 128 + signal number when killed by a signal
  std::string out, err;
};

// Runs the child to its end (blocking; call it from the blocking pool).
Result run(const Options& options);

// A started child that is not waited for unless asked.
class Child {
 public:
  Child() = default;
  explicit Child(int pid) : pid_(pid) {}
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)), status_(o.status_) {}
  Child& operator=(Child&& o) noexcept;
  ~Child() = default;  // does not kill or wait: a detached child outlives us
  int pid() const { return pid_; }
  bool finished();  // reaps without waiting
  int wait();       // blocks; the exit code as in Result
  void kill(int signal = 15);

 private:
  int pid_ = -1;
  std::optional<int> status_;
};

// Starts the child without capturing (Capture behaves as Discard) and returns at once.
Child spawn(const Options& options);

}  // namespace qv::process
