/*
 * Gets a lease on a router port by trying UPnP first and a NAT-PMP or PCP client second. The
 * gateway search and the ownership check each have a time limit, so a slow router delays the
 * second way but does not block it. IPv6 takes a firewall pinhole or fails, without reaching the
 * client. Whatever succeeds is handed back as a lease, which then owns renewal and removal.
 */
#include "router/mapper.hpp"
#include "qv/deadline.hpp"
#include "qv/error.hpp"
#include "qv/log.hpp"
#include "router/blocking.hpp"
#include "router/leases.hpp"

namespace qv::router {

namespace {

namespace ip = boost::asio::ip;

constexpr const char* kIpv6Ports = "IPv6 requires the same host and internet port.";
constexpr const char* kNoIpv6Firewall =
    "The router does not advertise an IPv6 firewall service. Allow this address and port in its IPv6 "
    "firewall.";
constexpr const char* kNoPortMapping =
    "The router did not advertise PCP or NAT-PMP. Enable automatic mapping for this machine or choose manual "
    "routing.";
constexpr const char* kUnavailable =
    "Automatic mapping is unavailable for this port. Choose manual routing and enter the displayed rule in "
    "your "
    "router.";
// SSDP answers come within a second on a LAN; the search waits this long after the last one.
constexpr int kSearchWaitMs = 1000;

struct Search {
  bool ipv6;
  std::shared_ptr<upnp::Gateway> operator()() const { return upnp::search(kSearchWaitMs, ipv6); }
};

struct AddPinhole {
  std::shared_ptr<upnp::Gateway> gateway;
  std::string client;
  std::uint16_t port;
  std::string protocol;
  std::string operator()() const { return gateway->addPinhole(client, port, protocol, kLeaseSeconds); }
};

// Deactivates the client on any exit from the scope, exceptions and cancellation included;
// resetting the pointer disarms it.
struct StopUnlessKept {
  std::shared_ptr<MappingClient> client;
  ~StopUnlessKept() {
    if (client) client->deactivate();
  }
};

// Null covers a search that found nothing, ran out of time or failed with an Error, so the caller
// has one case to handle.
awaitable<std::shared_ptr<upnp::Gateway>> findGateway(bool ipv6, std::chrono::steady_clock::duration limit) {
  try {
    const Search search{ipv6};
    auto found = co_await withinLimit(abandonable(search), limit);
    if (found) co_return *found;
  } catch (const Error& e) {
    log::line("router", "UPnP search: " + e.message());
  }
  co_return nullptr;
}

awaitable<std::unique_ptr<Lease>> openPinhole(std::shared_ptr<upnp::Gateway> gateway, MapRequest request) {
  // addPinhole takes a single port, so a different internet port cannot be expressed; this is
  // refused before the router is asked.
  if (request.local.port != request.externalPort) throw Error(kIpv6Ports);
  const AddPinhole call{gateway, request.local.address.to_string(), request.local.port,
                        request.udp ? "UDP" : "TCP"};
  auto id = co_await abandonable(call);
  co_return pinholeLease(gateway, id, request.local);
}

awaitable<std::unique_ptr<Lease>> mapWithClient(MapRequest request, Timing timing) {
  const MappingClient::Options options{.refresh = timing.clientRefresh};
  std::shared_ptr<MappingClient> client;
  try {
    client = co_await MappingClient::create(request.local.address, request.udp, options);
  } catch (const Error& e) {
    log::line("router", e.message());
    throw Error(kNoPortMapping);
  }
  const auto offered = co_await client->probe(timing.probe);
  if (offered == MappingClient::Protocol::None) throw Error(kNoPortMapping);
  client->start(request.local.port, request.externalPort, kLeaseSeconds);
  // a map abandoned at the caller's limit must not leave the client renewing
  StopUnlessKept guard{client};
  const auto address = co_await client->firstReport();
  guard.client.reset();
  // Built even without an address, so that the refusal below can clean up through the lease. From
  // here its destructor replaces the guard.
  auto lease = clientLease(client, timing, address.value_or(SocketAddress{}));
  // A dashboard needs the exact port: asked for 8443 and given 50000, it gives the mapping back,
  // while another request keeps 50000.
  if (!address || (request.dashboard && address->port != request.externalPort)) {
    try {
      co_await lease->release();
    } catch (const Error& e) {
      // A failed cleanup is only logged, so the caller still gets the refusal as the reason.
      log::line("router", "releasing the refused mapping: " + e.message());
    }
    throw Error(kUnavailable);
  }
  co_return lease;
}

awaitable<std::unique_ptr<Lease>> mapPort(MapRequest request, Timing timing) {
  const bool ipv6 = request.local.address.is_v6();
  auto gateway = co_await findGateway(ipv6, timing.search);
  if (gateway && ipv6) co_return co_await openPinhole(gateway, request);
  if (gateway) {
    MappingKey key{request.udp ? "UDP" : "TCP", request.externalPort, request.local, request.description};
    auto checked = co_await withinLimit(checkOwnership(gateway, key), timing.ownership);
    // Empty means the time ran out. The check only reads the table, so falling through to the
    // client leaves no UPnP mapping behind.
    if (checked) {
      auto external = co_await addMapping(gateway, key);
      co_return upnpMappingLease(gateway, key, external);
    }
    log::line("router", "the UPnP ownership check did not finish in time; trying NAT-PMP and PCP");
  }
  if (ipv6) throw Error(kNoIpv6Firewall);
  co_return co_await mapWithClient(request, timing);
}

class Client final : public Router {
 public:
  explicit Client(Timing timing) : timing_(timing) {}
  awaitable<std::unique_ptr<Lease>> map(MapRequest request) override {
    // Both arguments are taken by value, so the coroutine keeps its own copies and does not need
    // this object while suspended.
    return mapPort(std::move(request), timing_);
  }

 private:
  Timing timing_;
};

}  // namespace

std::shared_ptr<Router> makeRouter(Timing timing) {
  return std::make_shared<Client>(timing);
}

}  // namespace qv::router
