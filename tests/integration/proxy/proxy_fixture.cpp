/*
 * Gives each test its own installation: a temporary data directory with the schema, a proxy over
 * it, and three threads that run its coroutines while the test thread blocks in call. rule and
 * waitState see the proxy through its list, while setting and addProjectPort open the database
 * directly. Linked puts a relay process in front of that, and its pair has to run before a test
 * needs an account.
 */
#include "proxy_fixture.hpp"

#include "qv/sqlite.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qv::proxytest {

OriginVariable::OriginVariable(const std::string& value) {
  if (value.empty())
    ::unsetenv(proxy::kOriginVariable);
  else
    ::setenv(proxy::kOriginVariable, value.c_str(), 1);
}

OriginVariable::~OriginVariable() {
  ::unsetenv(proxy::kOriginVariable);
}

proxy::Limits ProxyHarness::fastLimits() {
  proxy::Limits limits;
  limits.retry = 400ms;
  return limits;
}

ProxyHarness::ProxyHarness(proxy::Limits limits) : work_(io_.get_executor()) {
  store::runSchema(dir_.path());
  db_ = std::make_shared<store::Database>(dir_.path());
  proxy::ProxyOptions options;
  options.db = db_;
  options.client = std::make_shared<http::HttpClient>();
  options.dataDir = dir_.path();
  options.dashboardPort = 18800;
  options.limits = limits;
  proxy_ = std::make_shared<proxy::Proxy>(std::move(options));
  for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
}

ProxyHarness::~ProxyHarness() {
  // stopAll comes first, while the threads can still run what it sets off. Dropping the guard and
  // sleeping 100 ms lets remaining handlers finish, and the join keeps run() from outliving the
  // members it uses.
  proxy_->stopAll();
  work_.reset();
  std::this_thread::sleep_for(100ms);
  io_.stop();
  for (auto& t : threads_) t.join();
}

json::object ProxyHarness::rule(int slot) {
  const auto listed = list();
  for (const auto& r : listed.at("rules").as_array()) {
    if (r.at("slot").as_int64() == slot) return r.as_object();
  }
  return {};
}

json::object ProxyHarness::waitState(int slot, const std::string& state, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  json::object last;
  while (std::chrono::steady_clock::now() < until) {
    auto r = rule(slot);
    if (!r.empty() && r.at("status").is_object()) {
      last = r.at("status").as_object();
      if (last.at("state").as_string() == state) return last;
    }
    std::this_thread::sleep_for(50ms);
  }
  // Not fatal: the caller goes on with the last status, which is empty if the slot had none.
  ADD_FAILURE() << "slot " << slot << " never reached " << state << "; last " << json::serialize(last);
  return last;
}

std::string ProxyHarness::setting(const std::string& key) {
  return store::getSetting(dir_.path(), key).value_or("<missing>");
}

void ProxyHarness::addProjectPort(const std::string& project, int port, const std::string& proto) {
  auto c = store::openDatabase(dir_.path());
  c.exec("INSERT OR IGNORE INTO users(id,name,hash,role) VALUES('u','owner','x','owner')");
  c.query(
       "INSERT OR IGNORE INTO projects(id,user,name,preset,spec,root,memory,storage,status) "
       "VALUES(?1,'u','Game','p',x'',?1,1,1,'running')",
       project)
      .step();
  c.query("INSERT INTO ports(port,project,internal,proto,http) VALUES(?1,?2,25565,?3,0)", port, project,
          proto)
      .step();
}

// Relies on the declaration order relay, origin, h: the relay must run before its origin is read.
Linked::Linked() : origin(relay.origin()) {}

void Linked::pair() {
  relay.addAccount("alice");
  auto reply = h.call(h.proxy().connection(json::object{{"action", "pair"}}));
  const std::string code(reply.at("code").as_string());
  auto paired = relay.command({"account", "pair", "alice", code});
  // A failed ASSERT leaves pair alone, skipping the refresh, and the calling test continues.
  ASSERT_EQ(paired.code, 0) << paired.err;
  h.call(h.proxy().refresh());
}

}  // namespace qv::proxytest
