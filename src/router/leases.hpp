// The three kinds of lease behind router::Lease, and the ownership check they share.
#pragma once

#include "router/mapper.hpp"
#include "router/mapping_client.hpp"
#include "router/upnp.hpp"

namespace qv::router {

inline constexpr const char* kForeign = "That router port already belongs to another service.";
inline constexpr const char* kTooMany = "The router has too many mappings to verify ownership.";

// What the router holds on our external port and protocol.
enum class Ownership { Owned, Absent };

struct MappingKey {
  std::string protocol;  // "TCP" or "UDP"
  std::uint16_t external = 0;
  SocketAddress local;
  std::string description;
};

// Owned or Absent; throws kForeign, kTooMany or the gateway's own error.
awaitable<Ownership> checkOwnership(std::shared_ptr<upnp::Gateway> gateway, MappingKey key);
// Adds (or refreshes) the mapping and answers the gateway's external address with our port.
awaitable<SocketAddress> addMapping(std::shared_ptr<upnp::Gateway> gateway, MappingKey key);

std::unique_ptr<Lease> upnpMappingLease(std::shared_ptr<upnp::Gateway> gateway, MappingKey key,
                                        SocketAddress external);
std::unique_ptr<Lease> pinholeLease(std::shared_ptr<upnp::Gateway> gateway, std::string id,
                                    SocketAddress opened);
std::unique_ptr<Lease> clientLease(std::shared_ptr<MappingClient> client, Timing timing,
                                   SocketAddress external);

}  // namespace qv::router
