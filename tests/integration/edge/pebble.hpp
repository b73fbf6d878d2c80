// Debian's pebble (an ACME test CA) with pebble-challtestsrv answering DNS for every name with
// one address, for the edge tests: on loopback, or inside a network namespace of the test's.
#pragma once

#include "qv/process.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qv::edge::test {

using Env = std::vector<std::pair<std::string, std::string>>;

// Runs a program to its end, inside `netns` when one is named.
process::Result run(std::vector<std::string> words, Env env = {}, const std::string& netns = {});
bool within(std::chrono::milliseconds limit, const std::function<bool()>& done);

struct PebbleSetup {
  std::uint16_t validationPort = 0;   // where pebble reaches the TLS-ALPN challenge
  std::string address = "127.0.0.1";  // where pebble and its DNS listen
  std::string answer = "127.0.0.1";   // the DNS answer for every name
  std::string netns;                  // empty: the test's own
};

class Pebble {
 public:
  explicit Pebble(PebbleSetup setup);
  ~Pebble();
  bool up() const { return up_; }
  std::string directory() const;
  std::filesystem::path root() const;   // the root pebble issues under
  std::filesystem::path trust() const;  // that root and pebble's own API CA
  std::string log() const;

 private:
  void spawn(std::vector<std::string> words, Env env, const char* log);

  PebbleSetup setup_;
  qv::testing::TempDir dir_;
  std::uint16_t acme_ = 0;
  std::vector<process::Child> children_;
  bool up_ = false;
};

}  // namespace qv::edge::test
