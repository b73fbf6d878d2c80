/*
 * Builds two network namespaces joined by a veth pair, moves the test thread into one and runs
 * clients in the other. A Lan must exist before a Service is started, because the socat child
 * inherits the namespace of the thread that spawns it. The exchange helpers enter the client
 * namespace for one call and hand back what was received. A namespace belongs to a thread, so a
 * Lan has to be destroyed on the thread that created it.
 */
#include "integration/publications/lan_fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace qv::test {

namespace ip = boost::asio::ip;
using qv::testing::Fd;

namespace {

void ipCommand(std::vector<std::string> args, bool mustWork = true) {
  auto r = process::run({.program = "ip", .args = std::move(args)});
  if (mustWork && r.exitCode != 0) throw std::runtime_error("ip: " + r.err);
}

std::string prefix() {
  const char* name = std::getenv("QV_TEST_NETNS_NAME");
  return std::string(name && *name ? name : "qv") + "-pub";
}

// Namespaces of runs that were killed: the pid in their name no longer runs.
void removeStale() {
  // With the error code, a missing directory gives an empty loop instead of an exception.
  std::error_code ec;
  const std::string ours = prefix();
  for (const auto& entry : std::filesystem::directory_iterator("/var/run/netns", ec)) {
    const auto name = entry.path().filename().string();
    // After the prefix come one letter, h or c, and the pid: "qv-pubh1234" has a prefix of 6
    // characters and its pid starts at index 7. A shorter name holds no pid.
    if (!name.starts_with(ours) || name.size() < ours.size() + 2) continue;
    const auto pid = name.substr(ours.size() + 1);
    if (!std::filesystem::exists("/proc/" + pid)) ipCommand({"netns", "delete", name}, false);
  }
}

// Tries for about 5 seconds, 250 times 20 ms. The successful probe is a real connection, so socat
// forks a child for it as well.
void waitForTcp(std::uint16_t port) {
  for (int i = 0; i < 250; ++i) {
    Fd s = qv::testing::tcpClient({ip::address_v4::loopback(), port});
    if (s.fd >= 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("local service did not start on port " + std::to_string(port));
}

process::Child spawnSocat(std::vector<std::string> args) {
  process::Options options{.program = "socat", .args = std::move(args)};
  options.stdoutMode = process::Output::Discard;
  options.stderrMode = process::Output::Discard;
  return process::spawn(options);
}

}  // namespace

Lan::Lan() {
  removeStale();
  const auto tag = std::to_string(::getpid());
  host_ = prefix() + "h" + tag;
  client_ = prefix() + "c" + tag;
  ipCommand({"netns", "add", host_});
  ipCommand({"netns", "add", client_});
  // Linux limits interface names to 15 characters, so these prefixes are short; a seven-digit pid
  // gives 11.
  const std::string vh = "qvph" + tag, vc = "qvpc" + tag;
  ipCommand({"link", "add", vh, "netns", host_, "type", "veth", "peer", "name", vc, "netns", client_});
  auto in = [](const std::string& ns, std::vector<std::string> args) {
    args.insert(args.begin(), {"-n", ns});
    ipCommand(std::move(args));
  };
  // Loopback starts down in a new namespace, and the local services listen on 127.0.0.1.
  for (const auto& [ns, dev] : {std::pair{host_, vh}, std::pair{client_, vc}}) {
    in(ns, {"link", "set", "lo", "up"});
    in(ns, {"link", "set", dev, "up"});
  }
  in(host_, {"addr", "add", std::string(kHostV4) + "/24", "dev", vh});
  // nodad skips duplicate address detection, during which the address could not be bound yet.
  in(host_, {"-6", "addr", "add", std::string(kHostV6) + "/64", "dev", vh, "nodad"});
  // Must follow the addresses: the gateway is reachable only through the connected /24.
  in(host_, {"route", "add", "default", "via", "192.168.77.1"});
  in(host_, {"-6", "route", "add", "default", "via", "2a00:77::1", "dev", vh});
  for (const auto* a : {"192.168.77.1/24", "192.168.77.20/24", "192.168.77.21/24"})
    in(client_, {"addr", "add", a, "dev", vc});
  for (const auto* a : {"2a00:77::1/64", "2a00:77::20/64"})
    in(client_, {"-6", "addr", "add", a, "dev", vc, "nodad"});

  // Opened before setns, as it is the way back. thread-self is used because setns moves the
  // calling thread alone.
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open(("/var/run/netns/" + host_).c_str(), O_RDONLY | O_CLOEXEC);
  if (home_ < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0)
    throw std::runtime_error("cannot enter namespace " + host_);
  ::close(target);
}

Lan::~Lan() {
  // Going on would leave the thread in a namespace about to be deleted, so the process ends
  // instead.
  if (home_ >= 0 && ::setns(home_, CLONE_NEWNET) != 0) std::abort();
  if (home_ >= 0) ::close(home_);
  ipCommand({"netns", "delete", client_}, false);
  ipCommand({"netns", "delete", host_}, false);
}

Service Service::tcpEcho(std::uint16_t port) {
  Service s(
      spawnSocat({"TCP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "EXEC:cat"}));
  waitForTcp(port);
  return s;
}

Service Service::udpEcho(std::uint16_t port) {
  Service s(
      spawnSocat({"UDP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "EXEC:cat"}));
  // UDP has no handshake to probe, so a fixed pause stands in for waitForTcp.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return s;
}

Service Service::http(std::uint16_t port, const std::string& body) {
  // socat runs the script anew for each connection, so the directory has to live as long as the
  // service, which takes it over below.
  auto files = std::make_shared<qv::testing::TempDir>();
  std::ofstream(files->path() / "reply", std::ios::binary)
      << "HTTP/1.0 200 OK\r\nContent-Length: " << body.size() << "\r\n\r\n"
      << body;
  const auto script = files->path() / "answer";
  // The temporary stream closes at the end of the statement; a script still open for writing could
  // not be executed. It waits for one byte or the end of input before it answers, so the bare
  // probe of waitForTcp gets through too.
  std::ofstream(script) << "#!/bin/sh\nhead -c 1 >/dev/null\ncat '" << (files->path() / "reply").string()
                        << "'\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  Service s(spawnSocat(
      {"TCP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "EXEC:" + script.string()}));
  s.files_ = std::move(files);
  waitForTcp(port);
  return s;
}

// The children socat forked for its peers first, then socat itself.
Service::~Service() {
  if (child_.pid() < 0) return;
  const std::string pid = std::to_string(child_.pid());
  // Read while socat is alive: once it is gone, so is this list, and its children would have
  // another parent.
  std::ifstream children("/proc/" + pid + "/task/" + pid + "/children");
  for (int child = 0; children >> child;) ::kill(child, SIGKILL);
  child_.kill(9);
  child_.wait();
}

std::string tcpExchange(const Lan& lan, const std::string& to, std::uint16_t port, const std::string& message,
                        const std::string& from) {
  std::string got;
  qv::testing::inNetns(lan.client(), [&] {
    // Bound to from with any free port, so the other side sees the chosen client address.
    Fd s = qv::testing::tcpClient({ip::make_address(to), port}, {ip::make_address(from), 0});
    if (s.fd < 0) {
      got = "<no connection>";
      return;
    }
    qv::testing::sendAll(s, message);
    ::shutdown(s.fd, SHUT_WR);
    // Ending the sending side gives cat its end of input; the echo then closes and this read can
    // finish.
    got = qv::testing::readToEnd(s);
  });
  return got;
}

std::string udpExchange(const Lan& lan, const std::string& to, std::uint16_t port, const std::string& message,
                        const std::string& from) {
  std::string got;
  qv::testing::inNetns(lan.client(), [&] {
    Fd s = qv::testing::udpClient({ip::make_address(from), 0});
    const ip::udp::endpoint target(ip::make_address(to), port);
    ::sendto(s.fd, message.data(), message.size(), 0, target.data(), static_cast<socklen_t>(target.size()));
    char buf[2048];
    // Takes up to 2048 bytes of the answer; a timeout or an error leaves the result empty.
    const auto n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n > 0) got.assign(buf, static_cast<std::size_t>(n));
  });
  return got;
}

}  // namespace qv::test
