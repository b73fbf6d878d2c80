// Child processes: a program and its arguments as a vector (never a shell string), extra
// environment, standard input bytes, and each output captured, discarded, appended to a file
// or inherited. Starting failures throw qv::Error with the system's message.
#pragma once

#include "qv/error.hpp"

#include <chrono>
#include <cstdint>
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
  // Detach from the terminal (setsid); on Windows the child stays outside the job that ends
  // every other child with this process.
  bool newSession = false;
  // run() only: past this the child (its whole session with newSession) is killed and run()
  // throws TimedOut. nullopt: no limit, for work whose length is the user's (an installation).
  std::optional<std::chrono::milliseconds> timeLimit;
};

// A child that run() stopped at its time limit: "<program> did not finish within N seconds and
// was stopped."
class TimedOut : public Error {
 public:
  explicit TimedOut(const Options& options) : Error(messageFor(options)) {}

 private:
  static std::string messageFor(const Options& options) {
    const auto limit = options.timeLimit.value_or(std::chrono::milliseconds(0));
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
    return std::filesystem::path(options.program).filename().string() + " did not finish within " +
           std::to_string(seconds) + (seconds == 1 ? " second" : " seconds") + " and was stopped.";
  }
};

struct Result {
  int exitCode = -1;  // 128 + signal number when killed by a signal
  std::string out, err;
};

// Runs the child to its end or its time limit (blocking; call it from the blocking pool).
Result run(const Options& options);

// A started child that is not waited for unless asked.
class Child {
 public:
  Child() = default;
#ifdef _WIN32
  Child(int pid, void* handle) : pid_(pid), handle_(handle) {}
  Child(Child&& o) noexcept
      : pid_(std::exchange(o.pid_, -1)), handle_(std::exchange(o.handle_, nullptr)), status_(o.status_) {}
  ~Child();  // closes the process handle; does not kill or wait
#else
  explicit Child(int pid) : pid_(pid) {}
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)), status_(o.status_) {}
  ~Child() = default;  // does not kill or wait: a detached child outlives us
#endif
  Child& operator=(Child&& o) noexcept;
  int pid() const {
    return pid_;
  }
  bool finished();             // reaps without waiting
  int wait();                  // blocks; the exit code as in Result
  void kill(int signal = 15);  // on Windows the process ends with exit code 128 + signal

 private:
  int pid_ = -1;
#ifdef _WIN32
  void* handle_ = nullptr;  // a HANDLE
#endif
  std::optional<int> status_;
};

// Starts the child without capturing (Capture behaves as Discard) and returns at once.
Child spawn(const Options& options);

// Raises the soft limit of open files to the hard one: a service's usual soft limit of 1,024
// is reached by a thousand idle connections, after which no one is served. Nothing on Windows,
// whose handles have no such limit.
void raiseOpenFileLimit();

// The write end of a started child's standard input; closing it ends the child's input.
class Input {
 public:
  Input() = default;
  explicit Input(std::intptr_t handle) : handle_(handle) {}
  Input(Input&& o) noexcept : handle_(std::exchange(o.handle_, kNone)) {}
  Input& operator=(Input&& o) noexcept {
    close();
    handle_ = std::exchange(o.handle_, kNone);
    return *this;
  }
  ~Input() { close(); }
  bool open() const { return handle_ != kNone; }
  void close();

 private:
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t handle_ = kNone;  // a descriptor, or a HANDLE on Windows
};

// As spawn, with the child's standard input on a pipe held open by the returned Input (stdinData
// is ignored): a child that reads it learns from its end that we closed it or have gone.
std::pair<Child, Input> spawnWithInput(const Options& options);

}  // namespace qv::process
