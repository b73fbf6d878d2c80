// The agent executable under test: started on a free loopback port with its own state folders,
// reached with its bearer token, and killed at the end of the test.
#pragma once

#include "integration/harness.hpp"

namespace qv::test {

class AgentProcess {
 public:
  // `env` is added to (and overrides) the defaults below; the test's environment is inherited.
  explicit AgentProcess(Headers env = {});
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Starts the agent and waits until /health answers; throws when it exits first.
  void start();
  // Sends `signal` and waits for the process to end; its exit code.
  int stop(int signal = 15);

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  const fs::path& root() const { return root_.path(); }
  std::string log() const;  // what the agent wrote to standard output and error so far

  Reply get(const std::string& target) const;
  Reply post(const std::string& target, std::string body, std::string contentType = "application/json") const;
  Reply postJson(const std::string& target, const boost::json::value& body) const;
  Reply del(const std::string& target) const;

 private:
  TempDir root_;
  Headers env_;
  std::string token_;
  std::uint16_t port_;
  int pid_ = -1;
};

}  // namespace qv::test
