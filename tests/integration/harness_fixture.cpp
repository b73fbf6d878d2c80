/*
 * Starts the built executable as a child process and talks to it over loopback HTTP, turning each
 * exchange into a plain blocking call. A controller gets a temporary directory and a free port, is
 * spawned, and is then polled until it answers; the account helpers build on the same request
 * path. Both restarting and destroying it kill the process and reap it. Helpers that create
 * accounts record test failures themselves, so a caller sees the server's answer in the report.
 * Crypto is initialised before main runs.
 */
#include "harness.hpp"

#include "qv/crypto.hpp"
#include "qv/process.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace qv::test {

ProgramRun runProgram(std::vector<std::string> args, Headers env, std::optional<std::string> input) {
  process::Options options{.program = QV_BINARY, .args = std::move(args), .env = std::move(env)};
  options.stdinData = std::move(input);
  auto result = process::run(options);
  return {result.exitCode, result.out, result.err};
}

// Binding to port 0 lets the system choose an unused port. The acceptor closes on return, which
// frees the number for the program that is to listen on it.
std::uint16_t freePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

// Throws when the body is not a JSON object with a string under "error", so it suits only refusals
// sent in that shape.
std::string Reply::error() const {
  const auto value = json();
  return std::string(value.as_object().at("error").as_string());
}

Reply request(std::uint16_t port, boost::beast::http::verb method, const std::string& target,
              std::string body, Headers headers) {
  // Each call has its own io_context, and run() returns once the coroutine has finished. This
  // makes the call blocking and keeps the locals captured by reference alive for the handler.
  boost::asio::io_context io;
  http::HttpClient client;
  http::ClientRequest req{.method = method,
                          .url = "http://127.0.0.1:" + std::to_string(port) + target,
                          .headers = std::move(headers),
                          .body = std::move(body),
                          .timeout = std::chrono::seconds(30)};
  std::optional<http::ClientResponse> response;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, client.send(std::move(req)), [&](std::exception_ptr e, http::ClientResponse r) {
    failure = e;
    if (!e) response = std::move(r);
  });
  io.run();
  // A transport failure is rethrown to the caller, so start() can catch a refused connection and
  // try again. Past this line the response is always set.
  if (failure) std::rethrow_exception(failure);
  return Reply{response->status, response->body, *response};
}

// Members are initialised in the order they are declared, so root_ must stay ahead of data_, which
// is built from its path.
Controller::Controller(Headers env) : data_(root_.path() / "data"), port_(freePort()), env_(std::move(env)) {
  start();
}

// Waiting for the killed process ensures that it is gone, with its port and file locks released,
// before the new one asks for them.
void Controller::restart() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  start();
}

void Controller::start() {
  process::Options options{.program = QV_BINARY,
                           .args = {"serve", "--data-dir", dir().string(), "--port", std::to_string(port_)},
                           .env = env_};
  options.stdoutMode = process::Output::Discard;
  options.stderrMode = process::Output::AppendToFile;
  // The log lies beside the data directory, not in it, and is appended to, so output from before a
  // restart is kept.
  options.stderrFile = root_.path() / "controller.log";
  pid_ = process::spawn(options).pid();
  // Allows 300 pauses of 20 ms, about 6 seconds plus the time spent in requests. Exceptions are
  // expected while nothing listens on the port yet.
  for (int i = 0; i < 300; ++i) {
    try {
      if (get("/instance/x").status == 200) return;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("controller did not start: " + readFile(root_.path() / "controller.log"));
}

Controller::~Controller() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

Reply Controller::get(const std::string& target, Headers headers) const {
  return request(port_, boost::beast::http::verb::get, target, {}, std::move(headers));
}

Reply Controller::post(const std::string& target, std::string body, Headers headers) const {
  bool typed = false;
  // The name is compared by exact spelling, so a caller that sets its own type must write
  // "Content-Type".
  for (const auto& [name, value] : headers) typed = typed || name == "Content-Type";
  if (!typed) headers.emplace_back("Content-Type", "application/json");
  return request(port_, boost::beast::http::verb::post, target, std::move(body), std::move(headers));
}

Reply Controller::postJson(const std::string& target, const boost::json::value& body, Headers headers) const {
  return post(target, boost::json::serialize(body), std::move(headers));
}

std::string Controller::createOwner(const std::string& name, const std::string& password) {
  // The first account is claimed with the setup key from the data directory; join() sends an
  // invite in the same field.
  const std::string key = readFile(dir() / "setup.key");
  auto reply = postJson("/api/account", {{"username", name}, {"password", password}, {"token", key}});
  EXPECT_EQ(reply.status, 200u) << reply.body;
  return std::string(reply.json().at("token").as_string());
}

std::string Controller::invite(const std::string& ownerToken) {
  auto reply = postJson("/api/invite", boost::json::object{}, bearer(ownerToken));
  EXPECT_EQ(reply.status, 200u) << reply.body;
  return std::string(reply.json().at("invite").as_string());
}

std::string Controller::join(const std::string& inviteToken, const std::string& name,
                             const std::string& password) {
  auto reply = postJson("/api/account", {{"username", name}, {"password", password}, {"token", inviteToken}});
  EXPECT_EQ(reply.status, 200u) << reply.body;
  // A refused join gives an empty token, so the test goes on with the failure already recorded.
  return reply.status == 200 ? std::string(reply.json().at("token").as_string()) : "";
}

void writeMarker(const fs::path& dir) {
  fs::create_directories(dir);
  std::ofstream(dir / ".quorvelin-local-dir") << "Quorvelin Local\n";
}

Headers bearer(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

// A file that does not exist reads as an empty string, which lets tests poll for a log that has
// not been created yet.
std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace qv::test

namespace {
// Initialising a namespace-scope constant runs this before main, and so before any test uses
// crypto. The comma expression discards the call's result and yields true.
[[maybe_unused]] const bool kCryptoReady = (qv::crypto::init(), true);
}
