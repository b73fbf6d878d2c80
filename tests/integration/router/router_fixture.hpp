// The home network of topology.sh for the router tests: this process's main thread (and every
// thread it starts) lives on the LAN as 10.77.1.2 / 2a00:77:1::2; miniupnpd runs in the router
// namespace with the switches each test asks for; a second LAN host runs upnpc, the WAN host is
// the outside client.
#pragma once

#include "integration/relay/relay_fixture.hpp"
#include "router/mapper.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv::testing {

constexpr const char* kLanAddress = "10.77.1.2";
constexpr const char* kLan6Address = "2a00:77:1::2";
constexpr const char* kOtherLanAddress = "10.77.1.3";
constexpr const char* kRouterWan = "10.77.2.1";
constexpr const char* kRouterExternal = "1.2.3.4";  // what miniupnpd declares; nobody holds it

struct RouterSwitches {
  bool upnp = true;
  std::string portMapping = "both";  // both, natpmp, pcp or off
  std::vector<std::string> leases;   // lease file lines: "TCP:port:client:port:expiry:description"
};

// One row of `upnpc -l`.
struct Listed {
  std::string protocol;
  std::uint16_t external = 0;
  std::string client;
  std::uint16_t internal = 0;
  std::string description;
  int lease = 0;
};

class RouterTest : public ::testing::Test {
 protected:
  RouterTest();
  ~RouterTest() override;

  void startRouter(const RouterSwitches& switches);
  void pauseRouter(bool paused);  // a router that stops answering, and comes back
  // runs upnpc on the other LAN host; its output
  std::string upnpcFromOtherHost(std::vector<std::string> args);
  std::vector<Listed> listMappings();
  // Another program's TCP mapping of `external` to the other LAN host, made with upnpc there;
  // fails the test when the router does not list it.
  void foreignMapping(const std::string& description, std::uint16_t external);
  std::string routerLog();
  std::string routerRuleset();

  template <class T>
  T await(awaitable<T> op) {
    return boost::asio::co_spawn(io_.io(), std::move(op), boost::asio::use_future).get();
  }
  std::unique_ptr<router::Lease> map(std::uint16_t listen, std::uint16_t external, bool udp = false,
                                     bool dashboard = false, const std::string& address = kLanAddress);

  router::Timing timing_;
  IoThreads io_;

 private:
  std::filesystem::path dir_;
};

// A line of the form miniupnpd keeps in its lease file, expiring in ten minutes.
std::string leaseLine(const std::string& protocol, std::uint16_t external, const std::string& client,
                      std::uint16_t internal, const std::string& description);

// A local service on 127.0.0.1 that greets every TCP connection and echoes UDP, behind the
// relay's forwarder on a LAN address, as a publication has it.
class Published {
 public:
  Published(IoThreads& io, const boost::asio::ip::address& bind, std::uint16_t listen, bool udp);
  ~Published();

 private:
  std::shared_ptr<CancelSignal> cancel_;
};

// A local service on 127.0.0.1 of the LAN host alone, as a publication's target: its port.
std::uint16_t localService(IoThreads& io, bool udp);

// What the WAN host gets from `to`: the greeting over TCP, the echo over UDP, "" when nothing
// comes through.
std::string fromWan(const boost::asio::ip::address& to, std::uint16_t port, bool udp);

const std::string& networkName();
void topology(std::vector<std::string> args);

}  // namespace qv::testing
