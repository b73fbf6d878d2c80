// Private to the gateway: the live table of installations, their slots' public sides, control
// connections and flows waiting to be opened. One mutex guards the table; each slot's sockets
// are touched only on its strand.
#pragma once

#include "gateway/budget.hpp"
#include "gateway/gateway.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

namespace qv::relay::gw {

using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

// One control connection; its fields are touched on its connection's strand.
struct Controller {
  asio::any_io_executor strand;
  http::WebSocket* ws = nullptr;
  std::string installation;
  std::string connection;
  bool open = true;
  int sending = 0;  // sends under way, awaited before the socket goes away
};

using Datagrams = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

struct UdpPeer {
  UdpPeer(const asio::any_io_executor& ex, udp::endpoint from) : endpoint(from), datagrams(ex, 64) {}
  udp::endpoint endpoint;
  Datagrams datagrams;  // from the peer, waiting for the flow (dropped when full)
  std::atomic<Clock::rep> lastActive{Clock::now().time_since_epoch().count()};
  void touch() { lastActive.store(Clock::now().time_since_epoch().count()); }
};

// A running TCP flow as the sweep sees it: when it last carried bytes, and how to end it.
struct FlowActivity {
  FlowActivity(asio::any_io_executor ex, tcp::socket* s, http::WebSocket* w)
      : strand(std::move(ex)), socket(s), ws(w) {}
  std::atomic<Clock::rep> lastActive{Clock::now().time_since_epoch().count()};
  void touch() { lastActive.store(Clock::now().time_since_epoch().count()); }
  Clock::time_point since() const { return Clock::time_point(Clock::duration(lastActive.load())); }
  asio::any_io_executor strand;  // the flow's; its sockets are touched only there
  tcp::socket* socket;           // null once the flow has ended
  http::WebSocket* ws;
};

struct Installation;

// The public side of one (installation, slot, protocol).
struct Entry {
  Entry(asio::any_io_executor ex, std::shared_ptr<Installation> owner)
      : strand(std::move(ex)), owner(std::move(owner)) {}
  asio::any_io_executor strand;
  std::shared_ptr<Installation> owner;
  std::string installation;
  int slot = 0;
  std::string protocol;
  int port = 0;
  std::optional<tcp::acceptor> acceptor;
  std::optional<udp::socket> datagrams;
  std::mutex sendM;  // guards the UDP socket's descriptor against a close while flows send
  // Under State::m:
  std::shared_ptr<Controller> controller;
  Clock::time_point idleSince = Clock::now();  // without a controller
  std::size_t flows = 0;                       // announced and running
  std::deque<std::pair<tcp::socket, Clock::time_point>> waiting;
  std::map<udp::endpoint, std::shared_ptr<UdpPeer>> peers;
  std::vector<std::shared_ptr<FlowActivity>> running;  // TCP flows that may be ended for room
  bool closed = false;
};

struct Installation {
  explicit Installation(std::size_t bytes) : budget(bytes) {}
  Budget budget;
  std::map<std::pair<int, std::string>, std::shared_ptr<Entry>> entries;
};

struct PendingFlow {
  std::shared_ptr<Entry> entry;
  std::optional<tcp::socket> socket;  // TCP
  std::shared_ptr<UdpPeer> peer;      // UDP
  Clock::time_point expires;
};

using PortKey = std::tuple<std::string, int, std::string>;

struct State : std::enable_shared_from_this<State> {
  State(const Store& s, GatewayConfig c) : store(s), config(std::move(c)) {}
  const Store& store;
  GatewayConfig config;
  asio::any_io_executor ex;
  mutable std::mutex m;
  bool stopping = false;
  std::map<std::string, Link> links;
  std::map<std::string, std::shared_ptr<Installation>> installations;
  std::map<PortKey, int> ports;
  std::map<std::string, PendingFlow> pending;
};

// --- table (state.cpp) ---
// The slot's public side, bound on its kept port (or a new one); Error when none can be bound.
awaitable<std::shared_ptr<Entry>> openEntry(std::shared_ptr<State> state, std::string installation, int slot,
                                            std::string protocol);
// Makes `ctl` the slot's controller, returning the one it replaces (of either protocol).
std::vector<std::shared_ptr<Controller>> attach(State& state, const std::shared_ptr<Entry>& entry,
                                                const std::shared_ptr<Controller>& ctl);
void detach(State& state, const std::shared_ptr<Entry>& entry, const std::shared_ptr<Controller>& ctl);
// Announces a flow for a public connection or peer (under State::m).
void announceLocked(State& state, const std::shared_ptr<Entry>& entry, PendingFlow flow);
// Enters a running TCP flow in its slot's list, or takes it out once it ended (on its strand).
void tracked(State& state, const std::shared_ptr<Entry>& entry, const std::shared_ptr<FlowActivity>& flow,
             bool running);
// A flow has ended: its place goes to the next waiting connection.
void flowEnded(State& state, const std::shared_ptr<Entry>& entry);
void closeEntry(State& state, const std::shared_ptr<Entry>& entry);
// Once a second: drops what waited too long, quiet UDP peers and slots left without control, and
// ends the quietest TCP flows of a full slot that public connections wait on.
awaitable<void> sweep(std::shared_ptr<State> state);
// Closes the installation's controllers when its link is gone or has changed.
void reconcileLink(State& state, const std::string& installation, std::optional<Link> link);

// --- control (control.cpp) ---
awaitable<void> sendText(std::shared_ptr<Controller> ctl, std::string text);
void closeController(const std::shared_ptr<Controller>& ctl, std::string reason);
awaitable<void> runControl(std::shared_ptr<State> state, http::WebSocket& ws, int slot, std::string protocol,
                           std::string installation);

// --- public side (public_side.cpp) ---
void startPublicSide(std::shared_ptr<State> state, std::shared_ptr<Entry> entry);

// --- flows (flows.cpp) ---
awaitable<void> runFlow(std::shared_ptr<State> state, http::WebSocket& ws, std::string id);

}  // namespace qv::relay::gw
