/*
 * Runs a broker as a child process for the life of one object and gives tests blocking calls over
 * Unix sockets. The constructor returns once the socket file exists, and the destructor stops the
 * process and reaps it. unixCall drives an event loop of its own per call, while streamCall runs
 * its coroutine on the one runtime shared by the tests.
 */
#include "integration/broker/broker_process.hpp"

#include "qv/process.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <thread>

namespace qv::test {

Reply unixCall(const std::string& socket, boost::beast::http::verb method, const std::string& target,
               std::optional<std::string> body, Headers headers) {
  boost::asio::io_context io;
  http::HttpClient client;
  http::ClientRequest req{.method = method, .url = target, .timeout = std::chrono::seconds(120)};
  req.headers = std::move(headers);
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(*body);
  }
  req.unixSocket = socket;
  std::optional<http::ClientResponse> response;
  std::exception_ptr failure;
  // An exception is kept here and rethrown after the loop ends, so it leaves unixCall itself as an
  // ordinary throw.
  boost::asio::co_spawn(io, client.send(std::move(req)), [&](std::exception_ptr e, http::ClientResponse r) {
    failure = e;
    if (!e) response = std::move(r);
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return Reply{response->status, response->body, *response};
}

Runtime& testRuntime() {
  // Built on first use and shared by every later caller.
  static Runtime instance;
  return instance;
}

namespace {

awaitable<int> streamInto(std::string socket, http::StreamRequest request, Reply* out) {
  http::StreamOptions options;
  // Only the wait for the reply's headers is set here, at two minutes.
  options.headerTimeout = std::chrono::seconds(120);
  auto conn = co_await http::openStream(socket, std::move(request), options);
  out->status = conn->status();
  out->body = co_await conn->readAll();
  co_return 0;
}

}  // namespace

Reply streamCall(const std::string& socket, http::StreamRequest request) {
  Reply reply;
  // `reply` may be passed by address because run blocks until the coroutine is done. The request
  // is moved out, so the lambda serves one run only.
  testRuntime().run([&] { return streamInto(socket, std::move(request), &reply); });
  return reply;
}

std::string engineSocket() {
  const char* s = std::getenv("DOCKER_SOCKET");
  return s && *s ? s : "/var/run/docker.sock";
}

ProgramRun runTool(std::vector<std::string> args) {
  // The first argument is the program, so `args` must not be empty.
  process::Options options{.program = args.front()};
  options.args.assign(args.begin() + 1, args.end());
  auto result = process::run(options);
  return {result.exitCode, result.out, result.err};
}

BrokerProcess::BrokerProcess(Headers env) : socket_((dir_.path() / "control.sock").string()) {
  Headers all = {{"DOCKER_SOCKET", engineSocket()},
                 {"BROKER_SOCKET", socket_},
                 {"PUBLIC_BIND_IP", "127.0.0.1"},
                 {"CONTAINER_STORAGE_SIZE", "none"},
                 {"WORKLOAD_STORAGE_ROOT", (dir_.path() / "storage").string()}};
  for (auto& entry : env) {
    // A caller's value replaces the default of the same name, so no name from the defaults appears
    // twice.
    auto it = std::find_if(all.begin(), all.end(), [&](const auto& e) { return e.first == entry.first; });
    if (it != all.end()) {
      it->second = entry.second;
    } else {
      all.push_back(entry);
    }
  }
  process::Options options{.program = QV_AGENT_BINARY, .args = {"broker"}, .env = all};
  options.stdoutMode = options.stderrMode = process::Output::AppendToFile;
  options.stdoutFile = options.stderrFile = dir_.path() / "broker.log";
  pid_ = process::spawn(options).pid();
  // Waits up to 600 times 50 ms, about 30 seconds.
  for (int i = 0; i < 600 && !fs::exists(socket_); ++i) {
    int status = 0;
    // WNOHANG gives 0 while the broker runs. Its pid means it has exited and is now reaped, so the
    // wait ends at once with its log.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the broker exited at start:\n" + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!fs::exists(socket_)) throw std::runtime_error("the broker did not listen:\n" + log());
}

BrokerProcess::~BrokerProcess() {
  // kill treats zero and negative pids as groups of processes, so only a real child may be
  // signalled.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

std::string BrokerProcess::log() const {
  return readFile(dir_.path() / "broker.log");
}

}  // namespace qv::test
