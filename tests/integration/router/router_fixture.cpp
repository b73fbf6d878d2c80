#include "integration/router/router_fixture.hpp"

#include "qv/process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace qv::testing {

namespace ip = boost::asio::ip;
namespace asio = boost::asio;

namespace {

const std::string kScript = std::string(QV_SOURCE_DIR) + "/tests/integration/router/topology.sh";

std::filesystem::path workDir() {
  return std::filesystem::temp_directory_path() / ("qv-router-" + networkName());
}

// The home network for the whole run of this process; the main thread joins its LAN.
class Network : public ::testing::Environment {
 public:
  void SetUp() override {
    removeStale();
    std::filesystem::create_directories(workDir());
    topology({"up", networkName()});
    const int lan = ::open(("/var/run/netns/" + networkName() + "-lan").c_str(), O_RDONLY | O_CLOEXEC);
    if (lan < 0 || ::setns(lan, CLONE_NEWNET) != 0) throw std::runtime_error("cannot join the LAN namespace");
    ::close(lan);
  }
  void TearDown() override {
    topology({"stop", networkName(), workDir().string()});
    topology({"down", networkName()});
    std::error_code ignored;
    std::filesystem::remove_all(workDir(), ignored);
  }

 private:
  // What a killed run left: its namespaces carry its process id.
  static void removeStale() {
    std::error_code ec;
    const std::string prefix = networkBase() + "-r";
    for (const auto& entry : std::filesystem::directory_iterator("/var/run/netns", ec)) {
      const auto name = entry.path().filename().string();
      if (!name.starts_with(prefix) || !name.ends_with("-rtr")) continue;
      const auto pid = name.substr(prefix.size(), name.size() - prefix.size() - 4);
      if (!std::filesystem::exists("/proc/" + pid)) topology({"down", name.substr(0, name.size() - 4)});
    }
  }

 public:
  static std::string networkBase() {
    const char* base = std::getenv("QV_TEST_NETNS_NAME");
    return base && *base ? base : "qv-test";
  }
};

const auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new Network);

std::string run(std::vector<std::string> args) {
  const std::string program = args.front();
  args.erase(args.begin());
  auto r = process::run({.program = program, .args = std::move(args)});
  if (r.exitCode != 0) throw std::runtime_error(program + " failed: " + r.err + r.out);
  return r.out;
}

awaitable<void> greet(ip::tcp::acceptor target) {
  for (;;) {
    auto [ec, s] = co_await target.async_accept(asio::as_tuple(use_awaitable));
    if (ec) co_return;
    co_await asio::async_write(s, asio::buffer(std::string("hello")), asio::as_tuple(use_awaitable));
  }
}

awaitable<void> echo(ip::udp::socket target) {
  std::array<char, 512> buf;
  for (;;) {
    ip::udp::endpoint from;
    auto [ec, n] = co_await target.async_receive_from(asio::buffer(buf), from, asio::as_tuple(use_awaitable));
    if (ec) co_return;
    co_await target.async_send_to(asio::buffer(buf.data(), n), from, asio::as_tuple(use_awaitable));
  }
}

ip::address anyOf(const ip::address& a) {
  return a.is_v6() ? ip::address(ip::address_v6::any()) : ip::address(ip::address_v4::any());
}

}  // namespace

Published::Published(IoThreads& io, const ip::address& bind, std::uint16_t listen, bool udp)
    : cancel_(std::make_shared<CancelSignal>()) {
  if (udp) {
    ip::udp::socket target(io.io(), {ip::address_v4::loopback(), 0});
    const auto port = target.local_endpoint().port();
    asio::co_spawn(io.io(), echo(std::move(target)), asio::detached);
    relay::UdpSettings s{ip::udp::socket(io.io(), {bind, listen}), port, {}, cancel_, {}};
    asio::co_spawn(io.io(), relay::forwardUdp(std::move(s)), asio::detached);
  } else {
    ip::tcp::acceptor target(io.io(), {ip::address_v4::loopback(), 0});
    const auto port = target.local_endpoint().port();
    asio::co_spawn(io.io(), greet(std::move(target)), asio::detached);
    relay::TcpSettings s{ip::tcp::acceptor(io.io(), {bind, listen}), port, {}, false, "", cancel_, {}};
    asio::co_spawn(io.io(), relay::forwardTcp(std::move(s)), asio::detached);
  }
}

Published::~Published() {
  cancel_->cancel();
}

std::uint16_t localService(IoThreads& io, bool udp) {
  if (udp) {
    ip::udp::socket target(io.io(), {ip::address_v4::loopback(), 0});
    const auto port = target.local_endpoint().port();
    asio::co_spawn(io.io(), echo(std::move(target)), asio::detached);
    return port;
  }
  ip::tcp::acceptor target(io.io(), {ip::address_v4::loopback(), 0});
  const auto port = target.local_endpoint().port();
  asio::co_spawn(io.io(), greet(std::move(target)), asio::detached);
  return port;
}

std::string fromWan(const ip::address& to, std::uint16_t port, bool udp) {
  std::string got;
  inNetns(networkName() + "-wan", [&] {
    if (!udp) {
      auto s = tcpClient({to, port}, {anyOf(to), 0});
      if (s.fd >= 0) got = readToEnd(s);
      return;
    }
    auto s = udpClient({anyOf(to), 0});
    timeval tv{1, 0};
    ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const ip::udp::endpoint target(to, port);
    const std::string ping = "ping";
    ::sendto(s.fd, ping.data(), ping.size(), 0, target.data(), static_cast<socklen_t>(target.size()));
    char buf[64];
    const auto n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n > 0) got.assign(buf, static_cast<std::size_t>(n));
  });
  return got;
}

const std::string& networkName() {
  static const std::string name = Network::networkBase() + "-r" + std::to_string(::getpid());
  return name;
}

void topology(std::vector<std::string> args) {
  args.insert(args.begin(), kScript);
  run(std::move(args));
}

std::string leaseLine(const std::string& protocol, std::uint16_t external, const std::string& client,
                      std::uint16_t internal, const std::string& description) {
  const auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch() + std::chrono::minutes(10))
                          .count();
  return protocol + ":" + std::to_string(external) + ":" + client + ":" + std::to_string(internal) + ":" +
         std::to_string(expiry) + ":" + description;
}

RouterTest::RouterTest() : dir_(workDir()) {
  // the tests wait less than a user would
  timing_.clientRefresh = std::chrono::seconds(1);
}

RouterTest::~RouterTest() {
  try {
    topology({"stop", networkName(), dir_.string()});
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
}

void RouterTest::startRouter(const RouterSwitches& s) {
  std::vector<std::string> args{"router", networkName(), dir_.string(), s.upnp ? "yes" : "no", s.portMapping};
  const auto file = dir_ / "leases.in";
  std::ofstream out(file);
  for (const auto& line : s.leases) out << line << "\n";
  out.close();
  args.push_back(file.string());
  topology(args);
}

void RouterTest::pauseRouter(bool paused) {
  std::ifstream in(dir_ / "miniupnpd.pid");
  int pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  ::kill(pid, paused ? SIGSTOP : SIGCONT);
}

std::string RouterTest::upnpcFromOtherHost(std::vector<std::string> args) {
  args.insert(args.begin(), {"ip", "netns", "exec", networkName() + "-lan2", "upnpc", "-u",
                             "http://10.77.1.1:2869/rootDesc.xml"});
  const std::string program = args.front();
  args.erase(args.begin());
  return process::run({.program = program, .args = std::move(args)}).out;
}

void RouterTest::foreignMapping(const std::string& description, std::uint16_t external) {
  const auto port = std::to_string(external);
  std::string out;
  for (int attempt = 0; attempt < 3; ++attempt) {
    out = upnpcFromOtherHost({"-e", description, "-a", kOtherLanAddress, "18443", port, "tcp", "300"});
    for (const auto& row : listMappings())
      if (row.external == external && row.description == description) return;
  }
  FAIL() << "upnpc could not map " << external << ":\n" << out;
}

// " 0 TCP 18080->10.77.1.2:8080  'test' '' 178"
std::vector<Listed> RouterTest::listMappings() {
  std::vector<Listed> rows;
  std::istringstream lines(upnpcFromOtherHost({"-l"}));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    int index = 0;
    Listed row;
    std::string ports;
    if (!(in >> index >> row.protocol >> ports) || (row.protocol != "TCP" && row.protocol != "UDP")) continue;
    const auto arrow = ports.find("->"), colon = ports.rfind(':');
    if (arrow == std::string::npos || colon == std::string::npos) continue;
    row.external = static_cast<std::uint16_t>(std::stoi(ports.substr(0, arrow)));
    row.client = ports.substr(arrow + 2, colon - arrow - 2);
    row.internal = static_cast<std::uint16_t>(std::stoi(ports.substr(colon + 1)));
    const auto open = line.find('\''), close = line.find('\'', open + 1);
    row.description = line.substr(open + 1, close - open - 1);
    row.lease = std::stoi(line.substr(line.rfind(' ') + 1));
    rows.push_back(row);
  }
  return rows;
}

std::string RouterTest::routerLog() {
  std::ifstream in(dir_ / "miniupnpd.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string RouterTest::routerRuleset() {
  return run({"ip", "netns", "exec", networkName() + "-rtr", "nft", "list", "ruleset"});
}

std::unique_ptr<router::Lease> RouterTest::map(std::uint16_t listen, std::uint16_t external, bool udp,
                                               bool dashboard, const std::string& address) {
  router::MapRequest request{
      {boost::asio::ip::make_address(address), listen}, external, udp, "Quorvelin-test", dashboard};
  return await(router::makeRouter(timing_)->map(request));
}

}  // namespace qv::testing
