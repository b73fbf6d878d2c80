// A UPnP Internet Gateway Device through libminiupnpc. Every call blocks until the router
// answers or the library's own socket time-out passes; callers run them through abandonable().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qv::router::upnp {

// One port mapping entry as GetGenericPortMappingEntry reports it.
struct Entry {
  std::uint16_t externalPort = 0;
  std::string protocol;  // "TCP" or "UDP"
  std::uint16_t internalPort = 0;
  std::string internalClient;
  std::string description;
};

class Gateway {
 public:
  virtual ~Gateway() = default;
  // The address the router's WAN side has, as text.
  virtual std::string externalIp() = 0;
  virtual void addPortMapping(std::uint16_t external, const std::string& protocol, const std::string& client,
                              std::uint16_t internal, const std::string& description, int lease) = 0;
  // nullopt once the index lies past the end of the list (SpecifiedArrayIndexInvalid).
  virtual std::optional<Entry> entry(int index) = 0;
  virtual void deletePortMapping(std::uint16_t external, const std::string& protocol) = 0;
  virtual bool hasIpv6Firewall() const = 0;
  // The pinhole's unique id.
  virtual std::string addPinhole(const std::string& client, std::uint16_t port, const std::string& protocol,
                                 int lease) = 0;
  virtual void updatePinhole(const std::string& id, int lease) = 0;
  virtual void deletePinhole(const std::string& id) = 0;
};

// Searches the local network for a gateway, waiting up to `waitMs` for answers (over IPv6 when
// the pinholes are wanted: the router grants them only to the address that asks); nullptr when
// none answers. Errors carry the library's own texts.
std::shared_ptr<Gateway> search(int waitMs, bool ipv6);

}  // namespace qv::router::upnp
