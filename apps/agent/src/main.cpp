// The project agent: reads its configuration from the environment and serves the engine API.
#include "api/agent.hpp"
#include "api/pipeline.hpp"
#include "broker/broker.hpp"
#include "projects/child_environment.hpp"
#include "qv/crypto.hpp"
#include "qv/error.hpp"
#include "qv/log_output.hpp"
#include "qv/process.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

// `quorvelin-agent broker`: the engine broker of a hosted node, configured from its environment.
int runBroker() {
  qv::broker::BrokerConfig config;
  try {
    qv::crypto::init();
    config = qv::broker::loadBrokerConfig([](const char* name) { return std::getenv(name); });
  } catch (const qv::Error& e) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    return 1;
  }
  try {
    // One I/O thread: the broker relays, and handing each step of a request to another thread
    // cost more than the step itself (a third of its added time per engine call).
    qv::Runtime runtime(1);
    return runtime.run([&config]() { return qv::broker::runBroker(std::move(config)); });
  } catch (const std::exception& e) {
    qv::agent::logJson({{"level", "fatal"}, {"error", e.what()}});
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  qv::log::setFormat(qv::log::Format::jsonLines);
  if (argc > 1 && std::string_view(argv[1]) == "broker") return runBroker();
  qv::agent::AgentConfig config;
  try {
    qv::crypto::init();
    qv::process::raiseOpenFileLimit();
    config = qv::agent::loadConfig([](const char* name) { return std::getenv(name); });
    qv::agent::keepOnlyChildEnvironment();
  } catch (const qv::Error& e) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    return 1;
  }
  try {
    qv::Runtime runtime;
    return runtime.run([&config]() { return qv::agent::runAgent(std::move(config)); });
  } catch (const std::exception& e) {
    qv::agent::logJson({{"level", "fatal"}, {"error", e.what()}});
    return 1;
  }
}
