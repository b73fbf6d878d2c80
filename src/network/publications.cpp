// The publication records: creation, removal, restoration and the list, under the publication
// lock; the registry of running publications under its own.
#include "network/publications.hpp"

#include "network/running.hpp"
#include "qv/crypto.hpp"
#include "qv/error.hpp"
#include "qv/log.hpp"
#include "store/database.hpp"
#include "store/publications.hpp"

namespace qv::network {

namespace json = boost::json;
namespace ip = boost::asio::ip;

namespace {

struct Stored {
  std::string id;
  Rule rule;
};

std::vector<Stored> readAll(db::Connection& c) {
  std::vector<Stored> out;
  for (auto& row : store::publications::all(c)) {
    Rule rule = ruleFromJson(json::parse(row.spec), false);
    out.push_back({std::move(row.id), std::move(rule)});
  }
  return out;
}

void putRule(db::Connection& c, const std::string& id, const Rule& rule) {
  store::publications::put(c, id, json::serialize(ruleToJson(rule)));
}

bool sameEndpoint(const Rule& a, const Rule& b) {
  if (a.kind == "dashboard" && b.kind == "dashboard") return true;
  return a.bind == b.bind && a.listen == b.listen && a.protocol == b.protocol;
}

std::optional<std::string> addressText(bool ipv6) {
  try {
    return localAddress(ipv6).to_string();
  } catch (const Error&) {
    return std::nullopt;
  }
}

json::value orNull(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

}  // namespace

ip::address localAddress(bool ipv6) {
  asio::io_context io;
  ip::udp::socket socket(io);
  boost::system::error_code ec;
  const ip::udp::endpoint any(ipv6 ? ip::address(ip::address_v6::any()) : ip::address(ip::address_v4::any()),
                              0);
  const ip::udp::endpoint probe(ip::make_address(ipv6 ? "2001:4860:4860::8888" : "1.1.1.1"), 53);
  socket.open(any.protocol(), ec);
  if (!ec) socket.bind(any, ec);
  if (!ec) socket.connect(probe, ec);  // picks the route's source address; sends nothing
  ip::udp::endpoint local;
  if (!ec) local = socket.local_endpoint(ec);
  if (ec) throw Error::fromSystem(ec);
  return local.address();
}

Publications::Publications(PublicationsOptions options)
    : options_(std::make_shared<const PublicationsOptions>(std::move(options))) {}

Publications::~Publications() = default;

awaitable<json::object> Publications::list() {
  auto guard = co_await lock_.lock();
  store::Database& db = *options_->db;
  struct Row {
    Stored stored;
    std::optional<std::string> failure;
  };
  std::vector<Row> rows = co_await db.run([](db::Connection& c) {
    std::vector<Row> out;
    for (auto& s : readAll(c)) {
      auto failure = store::getSetting(c, "net-" + s.id);
      out.push_back({std::move(s), std::move(failure)});
    }
    return out;
  });
  json::array rules;
  auto registry = co_await registryLock_.lock();
  for (auto& row : rows) {
    json::object status;
    if (auto it = registry_.find(row.stored.id); it != registry_.end()) {
      status = it->second->status.copy();
    } else {
      status["host"] = "Inactive";
      status["router"] = row.failure.value_or("Reopen or remove to retry.");
    }
    rules.push_back(json::object{
        {"id", row.stored.id}, {"rule", ruleToJson(row.stored.rule)}, {"status", std::move(status)}});
  }
  registry.unlock();
  co_return json::object{
      {"rules", std::move(rules)}, {"lan", orNull(addressText(false))}, {"ipv6", orNull(addressText(true))}};
}

awaitable<std::string> Publications::create(Rule rule) {
  auto guard = co_await lock_.lock();
  rule.bind = localAddress(rule.ipv6).to_string();
  rule.removing = false;
  const std::uint16_t dashboardPort = options_->dashboardPort;
  const std::string id = crypto::uuidV4();
  co_await options_->db->run([&](db::Connection& c) {
    validate(rule, dashboardPort,
             [&c](const Rule& r) { return store::projects::hasPort(c, r.project, r.target, r.protocol); });
    for (const auto& other : readAll(c))
      if (sameEndpoint(other.rule, rule)) throw Error(std::string(kDuplicate));
    putRule(c, id, rule);
  });
  co_await applyOrRecord(id, std::move(rule));
  co_return id;
}

awaitable<void> Publications::apply(std::string id, Rule rule) {
  const std::uint16_t dashboardPort = options_->dashboardPort;
  // Stored records were checked when made; the parse gives the forwarder its sources again.
  Rule checked = rule;
  const std::vector<relay::Cidr> sources = validate(checked, dashboardPort, [](const Rule&) { return true; });
  auto running = co_await bringUp(options_, id, std::move(rule), sources);
  auto registry = co_await registryLock_.lock();
  if (auto it = registry_.find(id); it != registry_.end()) it->second->cancel->cancel();
  registry_[id] = running;
  asio::co_spawn(Runtime::current().io(), monitor(options_, running),
                 log::TaskEnd{"network", "monitor of " + id + " failed"});
}

// An apply failure is kept as the publication's last failure text, then thrown.
awaitable<void> Publications::applyOrRecord(std::string id, Rule rule) {
  std::optional<Error> failure;
  try {
    co_await apply(id, std::move(rule));
  } catch (const Error& e) {
    failure = e;
  }
  if (!failure) co_return;
  const std::string message = failure->message();
  co_await options_->db->run([&](db::Connection& c) { store::setSetting(c, "net-" + id, message); });
  throw *failure;
}

awaitable<void> Publications::remove(std::string id) {
  auto guard = co_await lock_.lock();
  co_await removeLocked(std::move(id));
}

awaitable<void> Publications::removeLocked(std::string id) {
  store::Database& db = *options_->db;
  std::optional<Rule> rule = co_await db.run([&id](db::Connection& c) -> std::optional<Rule> {
    for (auto& s : readAll(c))
      if (s.id == id) return std::move(s.rule);
    return std::nullopt;
  });
  if (!rule) throw api::notFound();
  rule->removing = true;
  co_await db.run([&](db::Connection& c) { putRule(c, id, *rule); });

  auto registry = co_await registryLock_.lock();
  if (auto it = registry_.find(id); it != registry_.end()) {
    std::shared_ptr<Running> running = it->second;
    registry_.erase(it);
    running->removal = true;
    running->cancel->cancel();
    co_await running->finished.wait();
  }
  registry.unlock();

  if (rule->firewall) {
    boost::system::error_code ec;
    FirewallChange change{.publicationId = id,
                          .localAddress = ip::make_address(rule->bind, ec),
                          .localPort = rule->listen,
                          .udp = rule->protocol == "udp",
                          .add = false};
    if (!ec) co_await options_->firewall(std::move(change));
  }
  co_await db.run([&id](db::Connection& c) { store::publications::remove(c, id); });
}

awaitable<void> Publications::removeForProject(std::string projectId) {
  auto guard = co_await lock_.lock();
  const std::vector<Stored> stored = co_await options_->db->run(readAll);
  for (const auto& s : stored)
    if (s.rule.kind == "project" && s.rule.project == projectId) co_await removeLocked(s.id);
}

awaitable<void> Publications::restore() {
  auto guard = co_await lock_.lock();
  const std::vector<Stored> stored = co_await options_->db->run(readAll);
  for (const auto& s : stored) {
    try {
      if (s.rule.removing)
        co_await removeLocked(s.id);
      else
        co_await applyOrRecord(s.id, s.rule);
    } catch (const std::exception& e) {
      log::line("network", "restoring " + s.id + ": " + e.what());
    }
  }
}

}  // namespace qv::network
