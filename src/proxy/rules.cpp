// Adding a rule: validation, the binding refresh, the slot choice and the slot's start.
#include "proxy/slot.hpp"
#include "qv/error.hpp"
#include "store/database.hpp"

#include <algorithm>
#include <array>

namespace qv::proxy {

namespace json = boost::json;

namespace {

// Checks a requested rule, stores it in a free slot and starts that slot. The local checks run
// first, so a bad request fails without a call to the account service. The current binding must
// then match the stored link before the existing rules are searched for a duplicate and a free
// number. The row is inserted before the slot starts, so a failed insert leaves nothing running.
bool reservedServicePort(std::int64_t port, std::uint16_t dashboard) {
  constexpr std::array<std::int64_t, 8> kReserved{18741, 18742, 18743, 18744, 18745, 2019, 2375, 2376};
  if (port <= 1023 || port > 65535 || port == dashboard) return true;
  if (port >= 32000 && port <= 32999) return true;
  return std::find(kReserved.begin(), kReserved.end(), port) != kReserved.end();
}

// The target stays 64 bits wide until it has been checked. Narrowed at once, 65616 would wrap to
// 80 and pass as a project port.
struct NewRule {
  std::optional<std::string> project;
  std::int64_t target = 0;
  std::string protocol;
};

NewRule parse(const json::object& body) {
  NewRule rule;
  const auto* protocol = body.if_contains("protocol");
  if (protocol && protocol->is_string()) rule.protocol = std::string(protocol->get_string());
  if (rule.protocol != "tcp" && rule.protocol != "udp") throw Error(std::string(kChooseProtocol));
  const auto* project = body.if_contains("project");
  // A project that is not a string counts as absent, so the target is then judged as a local
  // service port.
  if (project && project->is_string()) rule.project = std::string(project->get_string());
  const auto* target = body.if_contains("target");
  if (target && target->is_int64()) rule.target = target->as_int64();
  if (target && target->is_uint64())
    rule.target = static_cast<std::int64_t>(std::min<std::uint64_t>(target->as_uint64(), 1u << 20));
  return rule;
}

}  // namespace

awaitable<int> Proxy::add(json::object body) {
  const NewRule rule = parse(body);
  if (!rule.project) {
    if (reservedServicePort(rule.target, options_->dashboardPort)) throw Error(std::string(kReservedPort));
  } else {
    // A project's port needs a matching row in `ports` for the same protocol; the reserved ranges
    // don't apply to it.
    auto published = [&rule](db::Connection& c) {
      if (rule.target < 1 || rule.target > 65535) return false;
      return c
          .query("SELECT 1 FROM ports WHERE project=?1 AND port=?2 AND proto=?3", *rule.project, rule.target,
                 rule.protocol)
          .step();
    };
    const bool exists = co_await options_->db->run(published);
    if (!exists) throw Error(std::string(kNoProjectPort));
  }
  const std::string key = readKey(*options_);
  const auto binding = co_await fetchBinding(key);
  const std::string connection = connectionOf(binding);
  auto read = [](db::Connection& c) { return store::getSetting(c, "proxy-binding"); };
  const auto stored = co_await options_->db->run(read);
  // The account may have changed since the last refresh. Adding now would put a rule under a link
  // that the next refresh removes, so an absent, empty or different connection is refused.
  if (connection.empty() || !stored || *stored != connection) throw Error(std::string(kRefreshFirst));

  auto load = [](db::Connection& c) { return loadRules(c); };
  const auto rows = co_await options_->db->run(load);
  std::array<bool, kSlots> used{};
  for (const auto& row : rows) {
    // Project, port and protocol must all match, so port 8080 may have one TCP and one UDP rule.
    if (row.project == rule.project && row.target == rule.target && row.protocol == rule.protocol) {
      throw Error(std::string(kDuplicate));
    }
    if (row.slot >= 0 && row.slot < kSlots) used[static_cast<std::size_t>(row.slot)] = true;
  }
  // Takes the lowest free number: with 0, 1 and 3 in use, the new rule gets 2.
  const auto free = std::find(used.begin(), used.end(), false);
  if (free == used.end()) throw Error(std::string(kSlotsFull));
  const int slot = static_cast<int>(free - used.begin());
  auto insert = [&rule, slot](db::Connection& c) {
    c.query("INSERT INTO proxy_rules(slot,project,target,protocol) VALUES(?1,?2,?3,?4)", slot, rule.project,
            rule.target, rule.protocol)
        .step();
  };
  co_await options_->db->run(insert);
  const auto ex = co_await asio::this_coro::executor;
  startSlot(ex, slot, rule.protocol, static_cast<std::uint16_t>(rule.target), key);
  co_return slot;
}

}  // namespace qv::proxy
