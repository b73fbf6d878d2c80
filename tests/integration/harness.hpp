// Runs the real executable: programs with their output, and a controller on a temporary data
// directory reached over HTTP on loopback.
#pragma once

#include "qv/http_client.hpp"
#include "support/temp_dir.hpp"

#include <boost/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::test {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct ProgramRun {
  int code;
  std::string out, err;
};

// Runs the program to its end. `env` is added to the environment.
ProgramRun runProgram(std::vector<std::string> args, Headers env = {}, std::optional<std::string> input = {});

using TempDir = qv::testing::TempDir;

std::uint16_t freePort();

struct Reply {
  unsigned status = 0;
  std::string body;
  http::ClientResponse raw;
  boost::json::value json() const { return boost::json::parse(body); }
  std::string error() const;  // the envelope's message
};

// One request to 127.0.0.1:port (blocking).
Reply request(std::uint16_t port, boost::beast::http::verb method, const std::string& target,
              std::string body = {}, Headers headers = {});

// A controller (`serve`) on its own data directory and port, killed on destruction.
class Controller {
 public:
  explicit Controller(Headers env = {});
  ~Controller();
  const fs::path& dir() const { return data_; }
  std::uint16_t port() const { return port_; }
  int pid() const { return pid_; }
  // Kills the controller and starts it again on the same data directory and port.
  void restart();

  Reply get(const std::string& target, Headers headers = {}) const;
  Reply post(const std::string& target, std::string body, Headers headers = {}) const;
  Reply postJson(const std::string& target, const boost::json::value& body, Headers headers = {}) const;

  // Account helpers returning the session token.
  std::string createOwner(const std::string& name = "owner",
                          const std::string& password = "correct horse battery");
  std::string invite(const std::string& ownerToken);
  std::string join(const std::string& inviteToken, const std::string& name, const std::string& password);

 private:
  void start();

  TempDir root_;
  fs::path data_;
  std::uint16_t port_;
  Headers env_;
  int pid_ = -1;
};

Headers bearer(const std::string& token);
std::string readFile(const fs::path& file);
// Claims a directory as a data directory by writing its marker.
void writeMarker(const fs::path& dir);

}  // namespace qv::test
