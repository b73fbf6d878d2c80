// quorvelin-relay: the relay gateway and account service that installations link to.
#include "cli/options.hpp"
#include "qv/crypto.hpp"
#include "qv/error.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
  using qv::relay::Options;
  // Parsing and the chosen mode run inside one try, so a qv::Error or standard exception from
  // either is printed to stderr and control falls through to the return after the handlers.
  try {
    qv::crypto::init();
    const std::vector<std::string> args(argv + 1, argv + argc);
    // The parser gets the environment as a lookup function that yields null for an unset variable.
    const Options options =
        qv::relay::parseOptions(args, [](const char* name) -> const char* { return std::getenv(name); });
    switch (options.mode) {
      case Options::Mode::help:
        std::cout << qv::relay::kUsage;
        return 0;
      case Options::Mode::version:
        std::cout << "quorvelin-relay 0.1.0\n";
        return 0;
      case Options::Mode::serve:
        return qv::relay::runServe(options);
      case Options::Mode::accountAdd:
        return qv::relay::runAccountAdd(options);
      case Options::Mode::accountPair:
        return qv::relay::runAccountPair(options);
    }
  } catch (const qv::Error& e) {
    std::cerr << qv::consoleText(e);
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
  }
  // Both handlers end here, so a caught failure exits with status 1.
  return 1;
}
