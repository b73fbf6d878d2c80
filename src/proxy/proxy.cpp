// The account link, the rules and the live slot table.
#include "proxy/slot.hpp"
#include "qv/crypto.hpp"
#include "qv/error.hpp"
#include "qv/log.hpp"
#include "store/data_dir.hpp"
#include "store/database.hpp"

#include <array>

namespace qv::proxy {

namespace json = boost::json;

// Keeps three things in step: the stored rules, the account link they belong to, and the table of
// running slots. Rules are loaded from the database and each gets a slot whose control task runs
// on the caller's executor while its flows use the proxy's own thread. Removing a rule deletes the
// row and then halts its slot; a changed or dropped account link removes every rule. planLock_
// guards the cached plan and slotsLock_ the slot table, and neither is held across a co_await.
std::vector<RuleRow> loadRules(db::Connection& c) {
  std::vector<RuleRow> rows;
  auto q = c.query("SELECT slot,project,target,protocol FROM proxy_rules ORDER BY slot");
  while (q.step()) {
    RuleRow row{static_cast<int>(q.integer(0)), std::nullopt, static_cast<std::uint16_t>(q.integer(2)),
                q.text(3)};
    if (!q.isNull(1)) row.project = q.text(1);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string readKey(const ProxyOptions& options) {
  return store::loadOrCreateKey(options.dataDir, "proxy.key");
}

namespace {

std::string requireOrigin(std::string_view missing) {
  auto origin = currentOrigin();
  if (!origin) throw Error(std::string(missing));
  return *origin;
}

// Takes a copy, so the caller's binding keeps its gateway while the cached plan that list()
// returns goes without it.
json::object withoutGateway(json::object binding) {
  binding.erase("gateway");
  return binding;
}

}  // namespace

// The members start in declaration order: the context, then the work guard, then the thread. The
// guard must exist before run() is called, or run() would return at once with no flow queued and
// later flows would never move.
Proxy::Proxy(ProxyOptions options)
    : options_(std::make_shared<const ProxyOptions>(std::move(options))),
      flowWork_(flowContext_.get_executor()),
      flowThread_([this] { flowContext_.run(); }) {}

// The order matters: slots are halted first, then the flow thread is stopped and joined, and only
// then are leftover flows cleared, when that thread can no longer be using them. Stopping the
// context can leave handlers unrun, so a flow may still be listed here.
Proxy::~Proxy() {
  stopAll();
  flowWork_.reset();
  flowContext_.stop();
  flowThread_.join();
  // A slot's task may outlive this object on the controller's threads: the flows it still lists
  // hold sockets of the flow context and go before it does.
  for (const auto& started : started_) {
    if (auto slot = started.lock()) {
      std::lock_guard guard(slot->lock);
      slot->flows.clear();
    }
  }
}

void Proxy::stopAll() {
  std::map<int, std::shared_ptr<Slot>> slots;
  {
    std::lock_guard guard(slotsLock_);
    // The table is emptied under the lock and the slots are halted after it is released, so other
    // users of the table don't wait for the halting.
    slots.swap(slots_);
  }
  for (auto& [number, slot] : slots) slot->halt();
}

// Asks the account service for the current binding and caches it as the plan. A failed request
// throws before plan_ is touched, so the previous plan stays.
awaitable<json::object> Proxy::fetchBinding(const std::string& key) {
  const std::string origin = requireOrigin(kNotConfigured);
  auto binding = co_await bindingOf(*options_, origin, key);
  {
    std::lock_guard guard(planLock_);
    plan_ = withoutGateway(binding);
  }
  co_return binding;
}

awaitable<json::object> Proxy::list() {
  std::optional<std::string> origin;
  try {
    origin = currentOrigin();
  } catch (const Error&) {
    origin.reset();
  }
  json::object reply;
  reply["billing"] = nullptr;
  // The link carries the SHA-256 of the key, not the key itself. Without a usable origin, billing
  // stays null and the rules are still listed.
  if (origin)
    reply["billing"] = *origin + "local/proxy?installation=" + crypto::sha256Hex(readKey(*options_));
  auto load = [](db::Connection& c) { return loadRules(c); };
  const auto rows = co_await options_->db->run(load);
  json::array rules;
  for (const auto& row : rows) {
    json::object resource{{"project", row.project ? json::value(*row.project) : json::value(nullptr)},
                          {"target", row.target},
                          {"protocol", row.protocol}};
    // Status stays null for a stored rule with no live slot, for example when start() could not
    // load the rules. status() takes the slot's own lock while slotsLock_ is held, so code holding
    // a slot's lock must not ask for slotsLock_.
    json::value status = nullptr;
    {
      std::lock_guard guard(slotsLock_);
      if (auto it = slots_.find(row.slot); it != slots_.end()) status = it->second->status();
    }
    rules.push_back(json::object{{"slot", row.slot}, {"resource", std::move(resource)}, {"status", status}});
  }
  reply["rules"] = std::move(rules);
  {
    std::lock_guard guard(planLock_);
    reply["plan"] = plan_ ? json::value(*plan_) : json::value(nullptr);
  }
  co_return reply;
}

// Builds the slot completely before publishing it in the table, then spawns its task. If the
// number was already taken, the new slot replaces the old one, which is halted after the lock is
// released.
void Proxy::startSlot(const asio::any_io_executor& ex, int number, std::string protocol, std::uint16_t target,
                      const std::string& key) {
  auto slot = std::make_shared<Slot>();
  slot->number = number;
  slot->protocol = std::move(protocol);
  slot->target = target;
  slot->key = key;
  slot->options = options_;
  // The strand keeps the control connection's handlers from running at the same time, even when
  // `ex` is a pool of several threads.
  slot->executor = asio::make_strand(ex);
  slot->flowExecutor = flowContext_.get_executor();
  std::shared_ptr<Slot> previous;
  {
    std::lock_guard guard(slotsLock_);
    auto& entry = slots_[number];
    previous = std::exchange(entry, slot);
    // A replaced or stopped slot leaves slots_ while its task may still hold it, so started_
    // tracks it weakly for the destructor. Expired entries are dropped here to keep the list from
    // growing with each start.
    std::erase_if(started_, [](const auto& started) { return started.expired(); });
    started_.push_back(slot);
  }
  if (previous) previous->halt();
  asio::co_spawn(slot->executor, runSlot(slot), asio::detached);
}

void Proxy::stopSlot(int number) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard guard(slotsLock_);
    if (auto it = slots_.find(number); it != slots_.end()) {
      slot = it->second;
      slots_.erase(it);
    }
  }
  if (slot) slot->halt();
}

awaitable<void> Proxy::remove(int number) {
  auto drop = [number](db::Connection& c) {
    c.query("DELETE FROM proxy_rules WHERE slot=?1", number).step();
  };
  // The row goes first: if the delete throws, the rule is still stored and its slot still runs. A
  // number without a rule deletes nothing, and stopSlot then finds nothing to halt.
  co_await options_->db->run(drop);
  stopSlot(number);
}

awaitable<void> Proxy::removeAll() {
  auto load = [](db::Connection& c) { return loadRules(c); };
  const auto rows = co_await options_->db->run(load);
  for (const auto& row : rows) co_await remove(row.slot);
}

awaitable<void> Proxy::removeForProject(std::string projectId) {
  auto load = [](db::Connection& c) { return loadRules(c); };
  const auto rows = co_await options_->db->run(load);
  for (const auto& row : rows) {
    // A rule without a project holds nullopt, which equals no id, so such rules stay.
    if (row.project == projectId) co_await remove(row.slot);
  }
}

// Brings the stored link in line with the account service. An unchanged connection keeps the rules
// and their slots running; a different one removes them all, since they were made under the
// earlier link.
awaitable<void> Proxy::refresh() {
  const std::string key = readKey(*options_);
  const auto binding = co_await fetchBinding(key);
  const std::string connection = connectionOf(binding);
  auto read = [](db::Connection& c) { return store::getSetting(c, "proxy-binding"); };
  const auto stored = co_await options_->db->run(read);
  if (stored && *stored == connection) co_return;
  co_await removeAll();
  auto write = [&connection](db::Connection& c) { store::setSetting(c, "proxy-binding", connection); };
  // The new connection is stored only after the rules are gone. If a removal throws, the old value
  // remains and the next refresh sees the difference again.
  co_await options_->db->run(write);
}

// Forwards "pair" or "disconnect" to the account service and returns its JSON reply. Pairing
// changes nothing locally: refresh() must store the connection before add() accepts a rule.
awaitable<json::value> Proxy::connection(json::object body) {
  const std::string origin = requireOrigin(kUnavailable);
  const std::string key = readKey(*options_);
  const auto* actionValue = body.if_contains("action");
  const std::string action =
      actionValue && actionValue->is_string() ? std::string(actionValue->get_string()) : "";
  if (action != "pair" && action != "disconnect") throw Error(std::string(kUnknownAction));
  const auto* given = body.if_contains("connection");
  json::object requestBody{{"action", action}, {"connection", given ? *given : json::value(nullptr)}};
  http::ClientRequest request;
  request.method = boost::beast::http::verb::post;
  request.url = origin + "api/local-proxy/connection";
  request.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
  request.body = json::serialize(requestBody);
  request.timeout = std::chrono::seconds(15);
  request.bodyLimit = 1024 * 1024;
  const auto reply = co_await options_->client->send(std::move(request));
  if (reply.status < 200 || reply.status > 299) throw Error(std::string(kUpdateFailed));
  boost::system::error_code ec;
  auto value = json::parse(reply.body, ec);
  if (ec) throw Error(ec.message());
  // Local state is dropped only after the service has accepted the disconnect, so a refused
  // request leaves the rules running.
  if (action == "disconnect") {
    co_await removeAll();
    auto write = [](db::Connection& c) { store::setSetting(c, "proxy-binding", ""); };
    co_await options_->db->run(write);
    // Taken after the last co_await of this block, so the mutex is not held across a suspension.
    std::lock_guard guard(planLock_);
    plan_.reset();
  }
  co_return value;
}

// Failing to read the rules or the key is logged and not thrown, so the caller carries on with no
// slots started. The slots share one key, read once.
awaitable<void> Proxy::start() {
  auto load = [](db::Connection& c) { return loadRules(c); };
  std::vector<RuleRow> rows;
  std::string key;
  try {
    rows = co_await options_->db->run(load);
    key = readKey(*options_);
  } catch (const std::exception& e) {
    log::line("proxy", std::string("relay rules not started: ") + e.what());
    co_return;
  }
  const auto ex = co_await asio::this_coro::executor;
  for (const auto& row : rows) startSlot(ex, row.slot, row.protocol, row.target, key);
}

}  // namespace qv::proxy
