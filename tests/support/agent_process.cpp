/*
 * Runs the agent binary as a child process for a test and talks to it over HTTP. The constructor
 * settles the environment, token and port; start() spawns the child and polls /health; the request
 * helpers then send the bearer token to that port; stop() signals and reaps the child. pid_ ties
 * these together: above zero it names a child not yet reaped, and -1 makes stop() and the
 * destructor leave processes alone.
 */
#include "support/agent_process.hpp"

#include "qv/crypto.hpp"
#include "qv/process.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <thread>

namespace qv::test {

AgentProcess::AgentProcess(Headers env) : token_(crypto::randomToken()), port_(freePort()) {
  const auto dir = root_.path();
  env_ = {{"AGENT_TOKEN", token_},
          {"AGENT_PORT", std::to_string(port_)},
          {"AGENT_HOST", "127.0.0.1"},
          {"QUORVELIN_EDITION", "local"},
          {"QUORVELIN_LOCAL_TRANSPORT", "none"},
          {"PUBLIC_BIND_IP", "127.0.0.1"},
          {"WORKLOAD_NETWORK", "qv-test-workloads"},
          {"AGENT_STATE_DIR", (dir / "state").string()},
          {"BACKUPS_DIR", (dir / "backups").string()},
          {"WORKLOAD_STORAGE_ROOT", (dir / "storage").string()},
          // Tests rewrite repository URLs here; the machine's own git settings stay out.
          {"GIT_CONFIG_GLOBAL", (dir / "gitconfig").string()},
          {"GIT_CONFIG_NOSYSTEM", "1"}};
  // An override replaces the default in place, so a name reaches the child once. If `env` repeats
  // a name, its last value wins.
  for (auto& [name, value] : env) {
    auto it = std::find_if(env_.begin(), env_.end(), [&](const auto& e) { return e.first == name; });
    if (it != env_.end()) {
      it->second = value;
    } else {
      env_.emplace_back(name, value);
    }
  }
  // Read back from the merged list, so a test that overrides the token or port still sends
  // requests matching what the child was told. A port that is not a number makes std::stoi throw.
  for (const auto& [name, value] : env_) {
    if (name == "AGENT_TOKEN") token_ = value;
    if (name == "AGENT_PORT") port_ = static_cast<std::uint16_t>(std::stoi(value));
  }
}

AgentProcess::~AgentProcess() {
  // SIGKILL cannot be caught, so the wait inside stop() does not depend on the agent's own
  // shutdown.
  if (pid_ > 0) stop(SIGKILL);
}

void AgentProcess::start() {
  process::Options options{.program = QV_AGENT_BINARY, .env = env_};
  options.stdoutMode = process::Output::AppendToFile;
  options.stderrMode = process::Output::AppendToFile;
  options.stdoutFile = root_.path() / "agent.log";
  options.stderrFile = root_.path() / "agent.log";
  pid_ = process::spawn(options).pid();
  // 600 tries with a 50 ms pause give the agent about 30 seconds, plus the time the requests take.
  for (int i = 0; i < 600; ++i) {
    int status = 0;
    // With WNOHANG this returns 0 while the child runs. Once it has exited, the call also reaps
    // it, so pid_ must be cleared or the destructor would signal a number the system may have
    // reused.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the agent exited at start:\n" + log());
    }
    try {
      if (request(port_, boost::beast::http::verb::get, "/health").status == 200) return;
    } catch (const std::exception&) {
      // not listening yet
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The child is still running here and pid_ stays set, so the destructor kills it.
  throw std::runtime_error("the agent did not answer /health:\n" + log());
}

int AgentProcess::stop(int signal) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // Death by a signal is reported as shells do: SIGKILL (9) gives 137, while a plain exit with 3
  // gives 3.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string AgentProcess::log() const {
  return readFile(root_.path() / "agent.log");
}

Reply AgentProcess::get(const std::string& target) const {
  return request(port_, boost::beast::http::verb::get, target, {}, bearer(token_));
}

Reply AgentProcess::post(const std::string& target, std::string body, std::string contentType) const {
  Headers headers = bearer(token_);
  headers.emplace_back("Content-Type", std::move(contentType));
  return request(port_, boost::beast::http::verb::post, target, std::move(body), std::move(headers));
}

Reply AgentProcess::postJson(const std::string& target, const boost::json::value& body) const {
  return post(target, boost::json::serialize(body));
}

Reply AgentProcess::del(const std::string& target) const {
  return request(port_, boost::beast::http::verb::delete_, target, {}, bearer(token_));
}

}  // namespace qv::test
