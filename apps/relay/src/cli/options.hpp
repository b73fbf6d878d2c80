// The relay's command line: `serve` with its listener, public side and TLS files, and the
// operator's `account add` and `account pair`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv::relay {

struct Options {
  enum class Mode { help, version, serve, accountAdd, accountPair } mode = Mode::help;
  std::filesystem::path dataDir;
  std::string listenHost = "127.0.0.1";
  int listenPort = 18760;
  std::string publicHost;  // empty: the listen address when it is not a wildcard
  std::string publicBind = "0.0.0.0";
  int firstPort = 40000;
  int lastPort = 40999;
  std::filesystem::path tlsCert, tlsKey;
  std::string origin;  // empty: made from the listener (and public host under TLS)
  int udpIdleSeconds = 60;
  int flowClaimSeconds = 10;
  int flowIdleSeconds = 60;
  int threads = 1;
  std::string name, code;  // account commands
};

extern const char* const kUsage;

// Throws qv::Error with a message for the console; `env` reads the environment.
Options parseOptions(const std::vector<std::string>& args, const char* (*env)(const char*));

// The relay's base URL as installations reach it: `--origin`, else https://public-host:port/
// under TLS, else http://listen-address:port/ (loopback only). Error when none can be made.
std::string originOf(const Options& options);
bool isLoopbackHost(const std::string& host);

int runServe(const Options& options);
int runAccountAdd(const Options& options);
int runAccountPair(const Options& options);

}  // namespace qv::relay
