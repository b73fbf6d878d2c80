// Entry point: helper flags first, then the default data directory, the arguments and the mode.
#include "main/cli.hpp"
#include "main/modes.hpp"
#include "platform/platform.hpp"
#include "qv/async.hpp"
#include "qv/crypto.hpp"
#include "qv/error.hpp"
#include "qv/process.hpp"
#include "store/data_dir.hpp"

#include <iostream>
#include <variant>

namespace {

int fail(const qv::Error& error) {
  // Pending normal output is written first, so the error text follows it on a shared terminal.
  std::cout.flush();
  std::cerr << qv::consoleText(error) << std::flush;
  return 1;
}

int runMode(const qv::cli::Options& options) {
  // Created before any mode runs, since the controller reaches it through Runtime::current(). The
  // lambda may hold options by reference because run returns only with the exit code.
  qv::Runtime runtime;
  return runtime.run([&options]() -> qv::awaitable<int> {
    switch (options.mode) {
      case qv::cli::Mode::Open:
      case qv::cli::Mode::Link:
        co_return co_await qv::runLauncher(options);
      case qv::cli::Mode::Serve:
        co_return co_await qv::runController(options);
      case qv::cli::Mode::Recover:
        co_return co_await qv::runRecover(options);
      case qv::cli::Mode::HttpsWorker:
        co_return co_await qv::runHttpsWorker(options);
    }
    co_return 1;
  });
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args = qv::platform::commandLineArguments(argc, argv);
    qv::crypto::init();
    qv::process::raiseOpenFileLimit();
    if (auto helper = qv::cli::helperFlag(args)) return qv::runHelper(*helper);
    const auto parsed = qv::cli::parse(args, qv::store::resolveDefaultDataDir());
    if (const auto* print = std::get_if<qv::cli::PrintAndExit>(&parsed)) {
      std::cout << print->text << std::flush;
      return 0;
    }
    return runMode(std::get<qv::cli::Options>(parsed));
  } catch (const qv::Error& error) {
    return fail(error);
  } catch (const std::exception& error) {
    return fail(qv::Error(error.what()));
  }
}
