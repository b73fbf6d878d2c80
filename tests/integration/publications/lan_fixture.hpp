// A LAN of the suite's own: the controller's namespace (192.168.77.10/24 and 2a00:77::10/64 on a
// veth, default routes via the LAN side) and a client namespace on the same link holding
// 192.168.77.1, .20 and .21 and 2a00:77::1 and ::20. The test process itself lives in the
// controller's namespace while the suite runs, so every controller and local service it starts
// is there too; clients act from the other side.
#pragma once

#include "integration/harness.hpp"
#include "integration/relay/relay_fixture.hpp"
#include "qv/process.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/ip/address.hpp>

#include <memory>
#include <string>

namespace qv::test {

inline constexpr const char* kHostV4 = "192.168.77.10";
inline constexpr const char* kHostV6 = "2a00:77::10";
inline constexpr const char* kClientV4 = "192.168.77.20";
inline constexpr const char* kOtherClientV4 = "192.168.77.21";
inline constexpr const char* kClientV6 = "2a00:77::20";

class Lan {
 public:
  Lan();   // creates both namespaces and moves the calling thread into the controller's
  ~Lan();  // moves it back and removes them
  const std::string& host() const { return host_; }
  const std::string& client() const { return client_; }

 private:
  std::string host_, client_;
  int home_ = -1;
};

// A local service on 127.0.0.1 in the controller's namespace; killed with the object.
class Service {
 public:
  static Service tcpEcho(std::uint16_t port);
  static Service udpEcho(std::uint16_t port);
  // Answers every connection with an HTTP reply carrying `body`.
  static Service http(std::uint16_t port, const std::string& body);
  Service(Service&&) = default;
  ~Service();

 private:
  explicit Service(process::Child child) : child_(std::move(child)) {}
  process::Child child_;
  std::shared_ptr<qv::testing::TempDir> files_;  // what the service serves
};

// From the client namespace at `from`: sends `message` over TCP, ends its side and reads the
// answer; "" when the connection is closed without one, "<no connection>" when it fails.
std::string tcpExchange(const Lan& lan, const std::string& to, std::uint16_t port, const std::string& message,
                        const std::string& from = kClientV4);
// One datagram and its answer ("" after 5 seconds of silence).
std::string udpExchange(const Lan& lan, const std::string& to, std::uint16_t port, const std::string& message,
                        const std::string& from = kClientV4);

}  // namespace qv::test
