/*
 * Keeps an opening on the router alive and takes it down again, whichever of three ways it was
 * obtained. Two kinds run blocking gateway calls through abandonable, so cancellation frees the
 * coroutine while the call runs on. A UPnP mapping is looked up in the router's table before it is
 * renewed or removed, and a foreign entry stops either step. The third kind leaves renewal to its
 * client and only reads or stops it.
 */
#include "router/leases.hpp"

#include "qv/error.hpp"
#include "router/blocking.hpp"

namespace qv::router {

namespace {

namespace ip = boost::asio::ip;

// Each entry costs one blocking call. Indexes 0 to 255 are read; reaching 256 with neither a match
// nor the table's end throws kTooMany.
constexpr int kEntriesExamined = 256;

// Named calls rather than lambdas: GCC 12 destroys a coroutine's lambda captures twice.
struct DeleteMapping {
  // Shared ownership keeps the gateway alive for a worker still inside the call after the waiting
  // coroutine was cancelled.
  std::shared_ptr<upnp::Gateway> gateway;
  MappingKey key;
  bool operator()() const {
    gateway->deletePortMapping(key.external, key.protocol);
    // abandonable does not accept a void result, so a finished call answers true and a failed one
    // throws.
    return true;
  }
};

struct AddMapping {
  std::shared_ptr<upnp::Gateway> gateway;
  MappingKey key;
  std::string operator()() const {
    gateway->addPortMapping(key.external, key.protocol, key.local.address.to_string(), key.local.port,
                            key.description, kLeaseSeconds);
    return gateway->externalIp();
  }
};

struct UpdatePinhole {
  std::shared_ptr<upnp::Gateway> gateway;
  std::string id;
  bool operator()() const {
    gateway->updatePinhole(id, kLeaseSeconds);
    return true;
  }
};

struct DeletePinhole {
  std::shared_ptr<upnp::Gateway> gateway;
  std::string id;
  bool operator()() const {
    gateway->deletePinhole(id);
    return true;
  }
};

struct EntryCall {
  std::shared_ptr<upnp::Gateway> gateway;
  int index;
  std::optional<upnp::Entry> operator()() const { return gateway->entry(index); }
};

class UpnpMappingLease final : public Lease {
 public:
  UpnpMappingLease(std::shared_ptr<upnp::Gateway> gateway, MappingKey key, SocketAddress external)
      : gateway_(std::move(gateway)), key_(std::move(key)), external_(external) {}

  SocketAddress external() const override { return external_; }

  awaitable<SocketAddress> renew() override {
    // Owned and Absent both lead on to adding, so the answer is dropped; a foreign entry throws
    // here, before anything is written over it.
    co_await checkOwnership(gateway_, key_);
    // adding again also recreates an entry the router dropped
    external_ = co_await addMapping(gateway_, key_);
    co_return external_;
  }

  awaitable<void> release() override {
    // Deletion names only port and protocol, so without this fresh look it could remove an entry
    // another service has since put there. An absent entry counts as released.
    const auto held = co_await checkOwnership(gateway_, key_);
    if (held != Ownership::Owned) co_return;
    const DeleteMapping call{gateway_, key_};
    co_await abandonable(call);
  }

 private:
  std::shared_ptr<upnp::Gateway> gateway_;
  MappingKey key_;
  SocketAddress external_;
};

class PinholeLease final : public Lease {
 public:
  PinholeLease(std::shared_ptr<upnp::Gateway> gateway, std::string id, SocketAddress opened)
      : gateway_(std::move(gateway)), id_(std::move(id)), opened_(opened) {}

  SocketAddress external() const override { return opened_; }

  awaitable<SocketAddress> renew() override {
    const UpdatePinhole call{gateway_, id_};
    co_await abandonable(call);
    co_return opened_;
  }

  awaitable<void> release() override {
    const DeletePinhole call{gateway_, id_};
    co_await abandonable(call);
  }

 private:
  std::shared_ptr<upnp::Gateway> gateway_;
  std::string id_;
  SocketAddress opened_;
};

class ClientLease final : public Lease {
 public:
  ClientLease(std::shared_ptr<MappingClient> client, Timing timing, SocketAddress external)
      : client_(std::move(client)), timing_(timing), external_(external) {}
  // a lease dropped without a release still stops renewing
  ~ClientLease() override { client_->deactivate(); }

  SocketAddress external() const override { return external_; }

  // Makes no router call itself: the client refreshes on its own, and this picks up its latest
  // address, which may differ from the previous one.
  awaitable<SocketAddress> renew() override {
    auto address = client_->current();
    if (!address) throw Error("Router lease unavailable");
    external_ = *address;
    co_return external_;
  }

  awaitable<void> release() override {
    client_->deactivate();
    const auto end = std::chrono::steady_clock::now() + timing_.releaseWait;
    // Deactivation is complete only when the client reports no address. This is tested before the
    // time limit, so an address already gone succeeds even with a zero releaseWait.
    while (client_->current()) {
      if (client_->ended()) throw Error("The router mapping is still active.");
      if (std::chrono::steady_clock::now() >= end) throw Error("Router lease cleanup timed out");
      co_await sleepFor(std::chrono::milliseconds(20));
    }
  }

 private:
  std::shared_ptr<MappingClient> client_;
  Timing timing_;
  SocketAddress external_;
};

}  // namespace

awaitable<Ownership> checkOwnership(std::shared_ptr<upnp::Gateway> gateway, MappingKey key) {
  for (int index = 0;; ++index) {
    if (index >= kEntriesExamined) throw Error(kTooMany);
    const EntryCall call{gateway, index};
    auto entry = co_await abandonable(call);
    if (!entry) co_return Ownership::Absent;
    if (entry->externalPort != key.external || entry->protocol != key.protocol) continue;
    // All three must agree. With our description and address but internal port 8081 where the key
    // says 8080, the entry is foreign and throws, rather than counting as absent.
    const bool ours = entry->description == key.description && entry->internalPort == key.local.port &&
                      entry->internalClient == key.local.address.to_string();
    if (!ours) throw Error(kForeign);
    co_return Ownership::Owned;
  }
}

awaitable<SocketAddress> addMapping(std::shared_ptr<upnp::Gateway> gateway, MappingKey key) {
  const AddMapping call{gateway, key};
  auto text = co_await abandonable(call);
  boost::system::error_code ec;
  auto address = ip::make_address(text, ec);
  // a router that reports no usable address gets the unspecified one, which no public test passes
  if (ec) address = ip::address_v4::any();
  // Only the address comes from the router's answer; the port is the one AddMapping asked for.
  co_return SocketAddress{address, key.external};
}

std::unique_ptr<Lease> upnpMappingLease(std::shared_ptr<upnp::Gateway> gateway, MappingKey key,
                                        SocketAddress external) {
  return std::make_unique<UpnpMappingLease>(std::move(gateway), std::move(key), external);
}

std::unique_ptr<Lease> pinholeLease(std::shared_ptr<upnp::Gateway> gateway, std::string id,
                                    SocketAddress opened) {
  return std::make_unique<PinholeLease>(std::move(gateway), std::move(id), opened);
}

std::unique_ptr<Lease> clientLease(std::shared_ptr<MappingClient> client, Timing timing,
                                   SocketAddress external) {
  return std::make_unique<ClientLease>(std::move(client), timing, external);
}

}  // namespace qv::router
