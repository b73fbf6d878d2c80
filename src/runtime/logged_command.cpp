/*
 * Runs a child process with its output appended to install.log and turns a non-zero exit into an
 * Error that quotes the end of that log. The size check comes before each launch, so a log may
 * pass the limit while a command runs and is moved aside only before the next one.
 */
#include "runtime/logged_command.hpp"

#include "qv/error.hpp"
#include "qv/process.hpp"
#include "qv/text.hpp"

namespace qv::runtime {

namespace fs = std::filesystem;

void rotateInstallLog(const fs::path& dataDir) {
  const fs::path log = dataDir / "install.log";
  std::error_code ec;
  const auto size = fs::file_size(log, ec);
  // A log that does not exist yet sets ec, which ends the check quietly. Exactly 2,000,000 bytes
  // stays; 2,000,001 rotates.
  if (ec || size <= kInstallLogLimit) return;
  // The rename replaces an earlier install.previous.log, so one old log is kept.
  fs::rename(log, dataDir / "install.previous.log", ec);
  if (ec) throw Error::fromSystem(ec);
}

int runLogged(const fs::path& dataDir, const LoggedCommand& command) {
  rotateInstallLog(dataDir);
  const fs::path log = dataDir / "install.log";
  process::Options options{.program = command.program,
                           .args = command.args,
                           .env = command.env,
                           .stdinData = command.input,
                           .stdoutMode = process::Output::AppendToFile,
                           .stderrMode = process::Output::AppendToFile,
                           .stdoutFile = log,
                           .stderrFile = log};
  return process::run(options).exitCode;
}

std::string stoppedMessage(const fs::path& dataDir) {
  return "Installation stopped. " + text::fileTail(dataDir / "install.log", kInstallLogTail);
}

void loggedCommand(const fs::path& dataDir, const LoggedCommand& command) {
  if (runLogged(dataDir, command) != 0) throw Error(stoppedMessage(dataDir));
}

}  // namespace qv::runtime
