#include "main/modes.hpp"
#include "qv/process.hpp"

#include <unistd.h>

#include <thread>

namespace qv {

// Runs the edge server of the data directory until our standard input ends (the controller
// that started us has gone) or the edge server ends by itself. Not a coroutine, for the same
// GCC 12 reason as the hashing helper.
awaitable<int> runHttpsWorker(const cli::Options& options) {
  const auto tls = options.dataDir / "tls";
  process::Options edge;
  edge.program = (tls / "caddy").string();
  edge.args = {"run", "--config", (tls / "caddy.json").string()};
  edge.stdoutMode = process::Output::Inherit;
  edge.stderrMode = process::Output::Inherit;
  auto child = std::make_shared<process::Child>(process::spawn(edge));
  std::thread([child] {
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    child->kill();
  }).detach();
  return offload([child] { return child->wait(); });
}

}  // namespace qv
