// The live table: opening a slot's public side on its kept port, attaching control connections,
// announcing flows, and the sweep that ends what waited or idled too long.
#include "gateway/state.hpp"

#include "qv/crypto.hpp"
#include "qv/error.hpp"
#include "qv/listen.hpp"
#include "qv/log.hpp"

#include <boost/json.hpp>

namespace qv::relay::gw {

namespace {

std::string shortId(const std::string& installation) {
  return installation.substr(0, 12);
}

bool bindEntry(const GatewayConfig& config, Entry& entry, int port) {
  boost::system::error_code ec;
  const auto address = config.publicBind;
  if (entry.protocol == "tcp") {
    auto acceptor = listenTcp(entry.strand, tcp::endpoint(address, static_cast<std::uint16_t>(port)),
                              ListenOptions{.backlog = 1024});
    if (!acceptor) return false;
    entry.acceptor.emplace(std::move(*acceptor));
  } else {
    udp::socket socket(entry.strand);
    const udp::endpoint at(address, static_cast<std::uint16_t>(port));
    socket.open(at.protocol(), ec);
    if (!ec) socket.bind(at, ec);
    if (ec) return false;
    entry.datagrams.emplace(std::move(socket));
  }
  entry.port = port;
  return true;
}

// A kept port, or the lowest free one in the range that binds; 0 when none does.
int bindPortLocked(State& state, Entry& entry, const PortKey& key) {
  if (auto kept = state.ports.find(key); kept != state.ports.end()) {
    return bindEntry(state.config, entry, kept->second) ? kept->second : -kept->second;
  }
  std::set<int> taken;
  for (const auto& [k, port] : state.ports) {
    if (std::get<2>(k) == entry.protocol) taken.insert(port);
  }
  for (int port = state.config.firstPort; port <= state.config.lastPort; ++port) {
    if (!taken.contains(port) && bindEntry(state.config, entry, port)) {
      state.ports[key] = port;
      return port;
    }
  }
  return 0;
}

void drainLocked(State& state, const std::shared_ptr<Entry>& entry) {
  const auto now = Clock::now();
  while (!entry->waiting.empty() && entry->controller && entry->flows < state.config.flowsPerSlot) {
    auto [socket, since] = std::move(entry->waiting.front());
    entry->waiting.pop_front();
    if (now - since < state.config.flowClaim)
      announceLocked(state, entry, PendingFlow{entry, std::move(socket), {}, {}});
  }
}

// Ends a running TCP flow from outside: both its sockets close on its strand, so both of its
// directions end there.
void endFlow(const std::shared_ptr<FlowActivity>& flow) {
  asio::post(flow->strand, [flow] {
    if (!flow->socket) return;  // ended on its own meanwhile
    boost::system::error_code ignored;
    flow->socket->close(ignored);
    flow->ws->stream().next_layer().close();
  });
}

struct Closing {
  std::vector<std::shared_ptr<Controller>> controllers;
  std::vector<std::shared_ptr<Entry>> entries;
  std::vector<tcp::socket> sockets;
  std::vector<std::shared_ptr<FlowActivity>> flows;
  void closeAll(State& state) {
    for (auto& c : controllers) closeController(c, "The installation's link has changed.");
    for (auto& e : entries) closeEntry(state, e);
    boost::system::error_code ignored;
    for (auto& s : sockets) s.close(ignored);
    for (auto& f : flows) endFlow(f);
  }
};

// A full slot with public connections waiting: the flows quiet for `flowIdle`, quietest first,
// one per waiting connection, make room. Otherwise 64 clients that never send would hold the
// slot for good.
void evictQuietLocked(State& state, Entry& entry, Clock::time_point now, Closing& closing) {
  if (entry.waiting.empty() || entry.flows < state.config.flowsPerSlot) return;
  auto& running = entry.running;
  std::sort(running.begin(), running.end(),
            [](const auto& a, const auto& b) { return a->since() < b->since(); });
  std::size_t evict = 0;
  while (evict < running.size() && evict < entry.waiting.size() &&
         now - running[evict]->since() >= state.config.flowIdle)
    ++evict;
  closing.flows.insert(closing.flows.end(), running.begin(), running.begin() + static_cast<long>(evict));
  running.erase(running.begin(), running.begin() + static_cast<long>(evict));
}

void closeSocketsOnStrand(const std::shared_ptr<Entry>& entry) {
  asio::post(entry->strand, [entry] {
    boost::system::error_code ignored;
    if (entry->acceptor) entry->acceptor->close(ignored);
    std::lock_guard lock(entry->sendM);
    if (entry->datagrams) entry->datagrams->close(ignored);
  });
}

}  // namespace

namespace {

struct Opened {
  std::shared_ptr<Entry> entry;  // null while the kept port is held
  bool created = false;          // a new public side, to start
  bool fresh = false;            // on a new port, to keep
  int heldPort = 0;
};

Opened openEntryLocked(State& state, const std::string& installation, int slot, const std::string& protocol) {
  auto& owner = state.installations[installation];
  if (!owner) owner = std::make_shared<Installation>(state.config.bytesInFlight);
  auto& slotEntry = owner->entries[{slot, protocol}];
  if (slotEntry && !slotEntry->closed) return Opened{slotEntry};
  auto entry = std::make_shared<Entry>(asio::make_strand(state.ex), owner);
  entry->installation = installation;
  entry->slot = slot;
  entry->protocol = protocol;
  const PortKey key{installation, slot, protocol};
  const bool fresh = !state.ports.contains(key);
  const int port = bindPortLocked(state, *entry, key);
  if (port < 0) return Opened{nullptr, false, false, -port};
  if (port == 0) throw Error("No public port is free.");
  slotEntry = entry;
  return Opened{entry, true, fresh};
}

}  // namespace

awaitable<std::shared_ptr<Entry>> openEntry(std::shared_ptr<State> state, std::string installation, int slot,
                                            std::string protocol) {
  Opened opened;
  // Connections that a stopped relay accepted on the port may hold it a moment after it ended.
  for (int attempt = 0;; ++attempt) {
    {
      std::lock_guard lock(state->m);
      if (state->stopping) throw Error("The relay is stopping.");
      opened = openEntryLocked(*state, installation, slot, protocol);
    }
    if (opened.entry) break;
    if (attempt == 25) throw Error("Public port " + std::to_string(opened.heldPort) + " is in use.");
    co_await sleepFor(std::chrono::milliseconds(200));
  }
  auto entry = opened.entry;
  if (!opened.created) co_return entry;
  if (opened.fresh) {
    const PortRow row{installation, slot, protocol, entry->port};
    const Store* store = &state->store;
    auto keep = [store, row] { store->addPort(row); };
    co_await offload(keep);
    log::line("gateway", "installation " + shortId(installation) + " slot " + std::to_string(slot) + "/" +
                             protocol + " keeps public port " + std::to_string(entry->port));
  }
  startPublicSide(state, entry);
  co_return entry;
}

std::vector<std::shared_ptr<Controller>> attach(State& state, const std::shared_ptr<Entry>& entry,
                                                const std::shared_ptr<Controller>& ctl) {
  std::vector<std::shared_ptr<Controller>> replaced;
  std::lock_guard lock(state.m);
  for (const auto& [key, other] : entry->owner->entries) {
    if (key.first != entry->slot || !other->controller || other->controller == ctl) continue;
    replaced.push_back(std::move(other->controller));
    other->controller = nullptr;
    other->idleSince = Clock::now();
  }
  auto link = state.links.find(entry->installation);
  if (entry->closed || link == state.links.end() || link->second.connection != ctl->connection) {
    replaced.push_back(ctl);
    return replaced;
  }
  entry->controller = ctl;
  drainLocked(state, entry);
  return replaced;
}

void detach(State& state, const std::shared_ptr<Entry>& entry, const std::shared_ptr<Controller>& ctl) {
  std::lock_guard lock(state.m);
  if (entry->controller != ctl) return;
  entry->controller = nullptr;
  entry->idleSince = Clock::now();
}

void announceLocked(State& state, const std::shared_ptr<Entry>& entry, PendingFlow flow) {
  std::string id = crypto::randomToken();
  flow.expires = Clock::now() + state.config.flowClaim;
  ++entry->flows;
  state.pending.emplace(id, std::move(flow));
  std::string text = boost::json::serialize(boost::json::object{{"open", id}});
  asio::co_spawn(entry->controller->strand, sendText(entry->controller, std::move(text)), asio::detached);
}

void tracked(State& state, const std::shared_ptr<Entry>& entry, const std::shared_ptr<FlowActivity>& flow,
             bool running) {
  std::lock_guard lock(state.m);
  if (running) {
    entry->running.push_back(flow);
    return;
  }
  flow->socket = nullptr;
  std::erase(entry->running, flow);
}

void flowEnded(State& state, const std::shared_ptr<Entry>& entry) {
  std::lock_guard lock(state.m);
  if (entry->flows > 0) --entry->flows;
  drainLocked(state, entry);
}

void closeEntry(State& state, const std::shared_ptr<Entry>& entry) {
  std::deque<std::pair<tcp::socket, Clock::time_point>> waiting;
  {
    std::lock_guard lock(state.m);
    entry->closed = true;
    auto& entries = entry->owner->entries;
    if (auto it = entries.find({entry->slot, entry->protocol}); it != entries.end() && it->second == entry) {
      entries.erase(it);
    }
    waiting.swap(entry->waiting);
    for (auto& [from, peer] : entry->peers) peer->datagrams.close();
  }
  boost::system::error_code ignored;
  for (auto& [socket, since] : waiting) socket.close(ignored);
  closeSocketsOnStrand(entry);
}

awaitable<void> sweep(std::shared_ptr<State> state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(asio::as_tuple(use_awaitable));
    Closing closing;
    {
      std::lock_guard lock(state->m);
      if (state->stopping) co_return;
      const auto now = Clock::now();
      for (auto it = state->pending.begin(); it != state->pending.end();) {
        if (it->second.expires > now) {
          ++it;
          continue;
        }
        auto& flow = it->second;
        if (flow.socket) closing.sockets.push_back(std::move(*flow.socket));
        if (flow.peer) {
          flow.peer->datagrams.close();
          std::erase_if(flow.entry->peers, [&](const auto& p) { return p.second == flow.peer; });
        }
        if (flow.entry->flows > 0) --flow.entry->flows;
        drainLocked(*state, flow.entry);
        it = state->pending.erase(it);
      }
      for (auto& [id, owner] : state->installations) {
        for (auto& [key, entry] : owner->entries) {
          while (!entry->waiting.empty() && now - entry->waiting.front().second >= state->config.flowClaim) {
            closing.sockets.push_back(std::move(entry->waiting.front().first));
            entry->waiting.pop_front();
          }
          for (auto& [from, peer] : entry->peers) {
            const auto quiet = now - Clock::time_point(Clock::duration(peer->lastActive.load()));
            if (quiet >= state->config.udpIdle) peer->datagrams.close();
          }
          evictQuietLocked(*state, *entry, now, closing);
          if (!entry->controller && now - entry->idleSince >= state->config.linger)
            closing.entries.push_back(entry);
        }
      }
    }
    closing.closeAll(*state);
  }
}

void reconcileLink(State& state, const std::string& installation, std::optional<Link> link) {
  Closing closing;
  {
    std::lock_guard lock(state.m);
    if (link) {
      state.links[installation] = *link;
    } else {
      state.links.erase(installation);
      std::erase_if(state.ports, [&](const auto& p) { return std::get<0>(p.first) == installation; });
    }
    auto owner = state.installations.find(installation);
    if (owner == state.installations.end()) return;
    for (auto& [key, entry] : owner->second->entries) {
      if (entry->controller && (!link || entry->controller->connection != link->connection)) {
        closing.controllers.push_back(std::move(entry->controller));
        entry->controller = nullptr;
        entry->idleSince = Clock::now();
      }
      if (!link) closing.entries.push_back(entry);
    }
  }
  if (!link) log::line("gateway", "installation " + shortId(installation) + " is no longer linked");
  closing.closeAll(state);
}

}  // namespace qv::relay::gw
