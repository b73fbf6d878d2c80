/*
 * Controls a UPnP gateway through miniupnpc's blocking calls. search discovers the router and
 * hands its URLs and service data to a MiniupnpcGateway, whose methods turn their arguments into
 * the decimal strings the library expects, make one call and pass the code to check, which throws
 * on failure. Port mappings go to the gateway's main control URL, pinholes to the separate one of
 * its IPv6 firewall service.
 */
#include "router/upnp.hpp"

#include "qv/error.hpp"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <charconv>

namespace qv::router::upnp {

namespace {

constexpr int kSpecifiedArrayIndexInvalid = 713;
constexpr const char* kFirewallService = "urn:schemas-upnp-org:service:WANIPv6FirewallControl:1";

[[noreturn]] void fail(const char* action, int code) {
  // The library returns null for codes it has no text for, and building a string from null would
  // be undefined.
  const char* text = strupnperror(code);
  throw Error(std::string("UPnP ") + action + " failed: " + (text ? text : "unknown error") + " (" +
              std::to_string(code) + ")");
}

void check(const char* action, int code) {
  if (code != UPNPCOMMAND_SUCCESS) fail(action, code);
}

// Accepts only a complete decimal number up to 65535: "8080" gives 8080, while "80x", "70000" and
// an empty text give 0.
std::uint16_t portOf(const char* text) {
  unsigned value = 0;
  const std::string_view s(text);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value > 65535) return 0;
  return static_cast<std::uint16_t>(value);
}

class MiniupnpcGateway final : public Gateway {
 public:
  // Copying UPNPUrls copies only its pointers, so this object takes over the strings and frees
  // them in its destructor; search must not free its own copy after success.
  MiniupnpcGateway(UPNPUrls urls, IGDdatas data) : urls_(urls), data_(data) {}
  ~MiniupnpcGateway() override { FreeUPNPUrls(&urls_); }

  std::string externalIp() override {
    char ip[40] = {};
    check("GetExternalIPAddress", UPNP_GetExternalIPAddress(urls_.controlURL, data_.first.servicetype, ip));
    return ip;
  }

  void addPortMapping(std::uint16_t external, const std::string& protocol, const std::string& client,
                      std::uint16_t internal, const std::string& description, int lease) override {
    const auto ext = std::to_string(external), in = std::to_string(internal), life = std::to_string(lease);
    // The null remote host admits any outside host. deletePortMapping passes null as well, so both
    // name the same entry.
    check("AddPortMapping",
          UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(), in.c_str(),
                              client.c_str(), description.c_str(), protocol.c_str(), nullptr, life.c_str()));
  }

  std::optional<Entry> entry(int index) override {
    const auto i = std::to_string(index);
    // Sized for the library's fixed limits, terminator included: 6 holds a five-digit port, 4
    // holds "TCP". A description longer than 79 characters comes back cut, which matters when
    // comparing it with the one that was set.
    char ext[6] = {}, client[40] = {}, in[6] = {}, proto[4] = {}, desc[80] = {}, enabled[6] = {},
         remote[64] = {}, duration[16] = {};
    const int r = UPNP_GetGenericPortMappingEntry(urls_.controlURL, data_.first.servicetype, i.c_str(), ext,
                                                  client, in, proto, desc, enabled, remote, duration);
    // Must come before check, which would turn the normal end of the list into an exception.
    // Callers can count up from 0 until they get nullopt.
    if (r == kSpecifiedArrayIndexInvalid) return std::nullopt;
    check("GetGenericPortMappingEntry", r);
    return Entry{portOf(ext), proto, portOf(in), client, desc};
  }

  void deletePortMapping(std::uint16_t external, const std::string& protocol) override {
    const auto ext = std::to_string(external);
    check("DeletePortMapping", UPNP_DeletePortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(),
                                                      protocol.c_str(), nullptr));
  }

  bool hasIpv6Firewall() const override {
    // The URL may be null or empty when the router lacks the service. The type must match exactly
    // because the pinhole calls send kFirewallService, not the type the router announced.
    return urls_.controlURL_6FC && *urls_.controlURL_6FC &&
           std::string_view(data_.IPv6FC.servicetype) == kFirewallService;
  }

  std::string addPinhole(const std::string& client, std::uint16_t port, const std::string& protocol,
                         int lease) override {
    if (!hasIpv6Firewall()) throw Error("The router has no IPv6 firewall control service.");
    const auto p = std::to_string(port), life = std::to_string(lease), proto = protocolNumber(protocol);
    // The id is a 16-bit number in text, at most five digits, so it fits with its terminator.
    char id[8] = {};
    // an empty remote host is any host, and remote port 0 any port
    check("AddPinhole", UPNP_AddPinhole(urls_.controlURL_6FC, kFirewallService, "", "0", client.c_str(),
                                        p.c_str(), proto.c_str(), life.c_str(), id));
    return id;
  }

  void updatePinhole(const std::string& id, int lease) override {
    const auto life = std::to_string(lease);
    // Needs the id that addPinhole returned; the lease is sent anew in seconds.
    check("UpdatePinhole",
          UPNP_UpdatePinhole(urls_.controlURL_6FC, kFirewallService, id.c_str(), life.c_str()));
  }

  void deletePinhole(const std::string& id) override {
    check("DeletePinhole", UPNP_DeletePinhole(urls_.controlURL_6FC, kFirewallService, id.c_str()));
  }

 private:
  // The firewall service takes IANA protocol numbers, whereas the port mapping calls take the
  // names. Anything but "UDP" counts as TCP.
  static std::string protocolNumber(const std::string& protocol) { return protocol == "UDP" ? "17" : "6"; }

  UPNPUrls urls_;
  IGDdatas data_;
};

}  // namespace

std::shared_ptr<Gateway> search(int waitMs, bool ipv6) {
  // every type asked at once, then one wait: a network without a gateway costs waitMs, not
  // waitMs per type
  static const char* const kTypes[] = {"urn:schemas-upnp-org:device:InternetGatewayDevice:2",
                                       "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                                       "urn:schemas-upnp-org:service:WANIPConnection:2",
                                       "urn:schemas-upnp-org:service:WANIPConnection:1",
                                       "urn:schemas-upnp-org:service:WANPPPConnection:1",
                                       nullptr};
  int error = 0;
  // The final 1 makes the library query all the listed types rather than stop at the first that
  // answers; the 2 before the error pointer is the multicast TTL.
  UPNPDev* devices =
      upnpDiscoverDevices(kTypes, waitMs, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, ipv6 ? 1 : 0, 2, &error, 1);
  if (!devices) return nullptr;
  UPNPUrls urls{};
  IGDdatas data{};
  char lan[64] = {};
  const int found = UPNP_GetValidIGD(devices, &urls, &data, lan, sizeof lan);
  // The list can go now, whatever the outcome: urls and data hold their own copies of what they
  // need.
  freeUPNPDevlist(devices);
  // 2 is a gateway that calls itself not connected, as one with a private WAN address does:
  // still the router to ask, and the private address is refused further up
  if (found == 1 || found == 2) return std::make_shared<MiniupnpcGateway>(urls, data);
  // Any other nonzero result, such as a device that is no gateway, has still filled in the URLs,
  // and no gateway object takes them over. With 0 nothing was allocated.
  if (found != 0) FreeUPNPUrls(&urls);
  return nullptr;
}

}  // namespace qv::router::upnp
