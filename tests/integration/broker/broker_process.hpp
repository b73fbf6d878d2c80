// A broker executable under test on its own socket, with calls to it and to the engine over
// their Unix sockets.
#pragma once

#include "integration/harness.hpp"
#include "qv/async.hpp"
#include "qv/http_stream.hpp"

namespace qv::test {

// One blocking call over the Unix socket at `socket`.
Reply unixCall(const std::string& socket, boost::beast::http::verb method, const std::string& target,
               std::optional<std::string> body = {}, Headers headers = {});
// The runtime these tests run their own coroutines on.
Runtime& testRuntime();
// One blocking call over the Unix socket at `socket`; a request's `upload` is sent as it is read.
Reply streamCall(const std::string& socket, http::StreamRequest request);
// The test engine's socket (DOCKER_SOCKET of scripts/test-services).
std::string engineSocket();
// A program of this machine run to its end.
ProgramRun runTool(std::vector<std::string> args);

class BrokerProcess {
 public:
  // `env` is added to (and overrides) the test engine, socket and storage settings.
  explicit BrokerProcess(Headers env = {});
  ~BrokerProcess();
  BrokerProcess(const BrokerProcess&) = delete;
  BrokerProcess& operator=(const BrokerProcess&) = delete;

  const std::string& socket() const { return socket_; }
  Reply call(boost::beast::http::verb method, const std::string& target,
             std::optional<std::string> body = {}) {
    return unixCall(socket_, method, target, std::move(body));
  }
  std::string log() const;

 private:
  TempDir dir_;
  std::string socket_;
  int pid_ = -1;
};

}  // namespace qv::test
