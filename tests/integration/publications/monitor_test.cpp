// The publication steps that need a router or an HTTPS edge, in process with stand-ins behind
// their interfaces: what each is asked, the order of acquiring and releasing, the monitor's
// ticks, and the dashboard's PROXY line to the edge. On the suite's LAN, so the addresses are
// the machine's own.
#include "integration/publications/lan_fixture.hpp"
#include "network/publications.hpp"
#include "qv/error.hpp"
#include "store/database.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace qv::test {
namespace {

namespace json = boost::json;
namespace ip = boost::asio::ip;
using network::Rule;

// What the stand-ins were asked, in order.
struct Log {
  std::mutex m;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(m);
    events.push_back(std::move(e));
  }
  std::vector<std::string> all() {
    std::lock_guard lock(m);
    return events;
  }
};

struct Wan {
  std::mutex m;
  router::SocketAddress mapped{ip::make_address("1.2.3.4"), 40123};
  bool renewFails = false;
  std::optional<router::MapRequest> request;
};

class StandInLease final : public router::Lease {
 public:
  StandInLease(std::shared_ptr<Log> log, std::shared_ptr<Wan> wan, router::SocketAddress at)
      : log_(std::move(log)), wan_(std::move(wan)), at_(at) {}
  router::SocketAddress external() const override { return at_; }
  awaitable<router::SocketAddress> renew() override {
    // Logged before the outcome is known, so a failed renewal shows up as "renew" too.
    log_->add("renew");
    std::lock_guard lock(wan_->m);
    if (wan_->renewFails) throw Error("Router lease unavailable");
    // Stored as well as returned, so that external() agrees with the latest renewal.
    at_ = wan_->mapped;
    co_return at_;
  }
  awaitable<void> release() override {
    log_->add("release");
    co_return;
  }

 private:
  std::shared_ptr<Log> log_;
  std::shared_ptr<Wan> wan_;
  router::SocketAddress at_;
};

class StandInRouter final : public router::Router {
 public:
  StandInRouter(std::shared_ptr<Log> log, std::shared_ptr<Wan> wan)
      : log_(std::move(log)), wan_(std::move(wan)) {}
  awaitable<std::unique_ptr<router::Lease>> map(router::MapRequest request) override {
    log_->add("map");
    std::lock_guard lock(wan_->m);
    // Kept for the test to check; the lease itself starts at whatever mapped holds now, not at the
    // port asked for. A request for 18570 can thus come back as 40123.
    wan_->request = request;
    co_return std::make_unique<StandInLease>(log_, wan_, wan_->mapped);
  }

 private:
  std::shared_ptr<Log> log_;
  std::shared_ptr<Wan> wan_;
};

// Shared by all handles of a test: setting exited makes each of them report an ended edge,
// whichever start it came from. The list of starts is guarded by m, the flag is atomic and needs
// no lock.
struct EdgeState {
  std::atomic<bool> exited{false};
  std::mutex m;
  std::vector<edge::StartRequest> starts;
  std::size_t count() {
    std::lock_guard lock(m);
    return starts.size();
  }
};

class StandInHandle final : public edge::Handle {
 public:
  StandInHandle(std::shared_ptr<Log> log, std::shared_ptr<EdgeState> state)
      : log_(std::move(log)), state_(std::move(state)) {}
  bool hasExited() override { return state_->exited; }
  awaitable<void> stop() override {
    log_->add("edge stop");
    co_return;
  }

 private:
  std::shared_ptr<Log> log_;
  std::shared_ptr<EdgeState> state_;
};

class StandInEdge final : public edge::Edge {
 public:
  StandInEdge(std::shared_ptr<Log> log, std::shared_ptr<EdgeState> state)
      : log_(std::move(log)), state_(std::move(state)) {}
  awaitable<std::unique_ptr<edge::Handle>> start(edge::StartRequest request) override {
    // The host name goes into the log so that a restart on a new address can be told from the
    // first start.
    log_->add("edge start " + request.hostName);
    std::lock_guard lock(state_->m);
    state_->starts.push_back(request);
    co_return std::make_unique<StandInHandle>(log_, state_);
  }

 private:
  std::shared_ptr<Log> log_;
  std::shared_ptr<EdgeState> state_;
};

awaitable<void> recordFirewall(std::shared_ptr<Log> log, network::FirewallChange change) {
  log->add(std::string(change.add ? "firewall add " : "firewall remove ") + change.localAddress.to_string() +
           ":" + std::to_string(change.localPort));
  co_return;
}

// The relay's outside test: a text for external port 40500 only, as if no relay account were
// linked for any other.
awaitable<std::optional<std::string>> standInOutsideTest(std::shared_ptr<Log> log, std::uint16_t port) {
  // Logged before the port is looked at, so a test can see that a port was asked about even when
  // there is no answer for it.
  log->add("outside " + std::to_string(port));
  if (port != 40500) co_return std::nullopt;
  co_return "Reachable from the internet at 1.2.3.4:40500 (tested by the relay).";
}

// The LAN is built once for the suite, while the data directory, logs, router and edge state are
// new for each test. The rules in different tests therefore meet on the same addresses and use
// different listen ports.
class MonitorTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() { lan_ = new Lan(); }
  static void TearDownTestSuite() {
    delete lan_;
    lan_ = nullptr;
  }

  // Runs `body` on a runtime with publications whose router, edge and firewall are stand-ins.
  void run(awaitable<void> (*body)(MonitorTest&, network::Publications&)) {
    Runtime runtime;
    // The lambda is no coroutine itself: drive copies both values into its own frame, so nothing
    // refers to the lambda once it has returned.
    runtime.run([this, body]() { return drive(this, body); });
  }

  static awaitable<int> drive(MonitorTest* t, awaitable<void> (*body)(MonitorTest&, network::Publications&)) {
    // The schema has to be in place before the database is opened for the publications.
    store::runSchema(t->data_.path());
    network::PublicationsOptions options;
    options.db = std::make_shared<store::Database>(t->data_.path());
    options.router = std::make_shared<StandInRouter>(t->log_, t->wan_);
    options.edge = std::make_shared<StandInEdge>(t->log_, t->edge_);
    options.dataDir = t->data_.path();
    options.dashboardPort = 18741;
    options.edgeKey = "edge-key";
    // Hands the log by value to a separate coroutine. If the lambda were the coroutine, its
    // captures would live in the closure and not in the coroutine frame.
    options.firewall = [log = t->log_](network::FirewallChange change) {
      return recordFirewall(log, change);
    };
    // Uses a log of its own, so that outside tests do not turn up in the exact event sequences
    // compared against log_.
    options.outsideTest = [log = t->outside_](std::uint16_t port) { return standInOutsideTest(log, port); };
    options.monitorInterval = std::chrono::milliseconds(100);
    network::Publications publications(std::move(options));
    co_await body(*t, publications);
    co_return 0;
  }

  // A rule whose external port equals its listen port. Target 18601 needs no service behind it as
  // long as the protocol stays udp; tests that switch to tcp set a real target.
  static Rule automatic(std::uint16_t listen, bool firewall) {
    Rule rule;
    rule.kind = "service";
    rule.target = 18601;
    rule.listen = listen;
    rule.external = listen;
    rule.protocol = "udp";  // not probed
    rule.automatic = true;
    rule.firewall = firewall;
    return rule;
  }

  static awaitable<json::object> statusOf(network::Publications& p, const std::string& id) {
    const json::object list = co_await p.list();
    for (const auto& e : list.at("rules").as_array())
      if (e.at("id") == id.c_str()) co_return e.at("status").as_object();
    // An unknown id gives an empty object, which until treats like a key that has not appeared
    // yet.
    co_return json::object{};
  }

  // Polls the status until `key` reads `text` (the monitor ticks every 100 ms here, and a
  // certificate probe may take its 3 seconds).
  static awaitable<bool> until(network::Publications& p, const std::string& id, const char* key,
                               std::string text) {
    // About 9 seconds of sleeping in all, 300 times 30 ms, plus the time the list calls take.
    for (int i = 0; i < 300; ++i) {
      const json::object status = co_await statusOf(p, id);
      const auto* v = status.if_contains(key);
      if (v && v->as_string() == text) co_return true;
      co_await sleepFor(std::chrono::milliseconds(30));
    }
    co_return false;
  }

  static Lan* lan_;
  qv::testing::TempDir data_;
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  std::shared_ptr<Log> outside_ = std::make_shared<Log>();  // the ports tested from outside
  std::shared_ptr<Wan> wan_ = std::make_shared<Wan>();
  std::shared_ptr<EdgeState> edge_ = std::make_shared<EdgeState>();
};

Lan* MonitorTest::lan_ = nullptr;

// The test bodies are coroutines outside the fixture class. They use EXPECT throughout, because
// the plain return inside ASSERT is not allowed in a coroutine.
awaitable<void> lostLease(MonitorTest& t, network::Publications& p) {
  {
    std::lock_guard lock(t.wan_->m);
    t.wan_->renewFails = true;
  }
  const std::string id = co_await p.create(MonitorTest::automatic(18570, true));
  const bool reached1 = co_await MonitorTest::until(p, id, "host", "Closed");
  EXPECT_TRUE(reached1);
  const json::object status = co_await MonitorTest::statusOf(p, id);
  EXPECT_EQ(status.at("router"), "Lease unavailable. Remove this rule and retry.");
  EXPECT_EQ(status.at("firewall"), "Host rule removed");
  // On the way up the lease comes before the firewall rule. After the failed renewal the lease is
  // released first and the firewall rule removed second, each once.
  EXPECT_EQ(t.log_->all(), (std::vector<std::string>{"map", "firewall add 192.168.77.10:18570", "renew",
                                                     "release", "firewall remove 192.168.77.10:18570"}));
  const auto& request = *t.wan_->request;
  // The router is given the machine's LAN address and the listen port 18570, not the local target
  // 18601.
  EXPECT_EQ(request.local.text(), "192.168.77.10:18570");
  EXPECT_EQ(request.externalPort, 18570);
  EXPECT_TRUE(request.udp);
  EXPECT_EQ(request.description, "Quorvelin-" + id);
  EXPECT_FALSE(request.dashboard);
}

TEST_F(MonitorTest, ALostLeaseStopsThePublicationAndReleasesInReverseOrder) {
  run(lostLease);
}

awaitable<void> renewedThenRemoved(MonitorTest& t, network::Publications& p) {
  {
    std::lock_guard lock(t.wan_->m);
    t.wan_->mapped = {ip::make_address("1.2.3.4"), 40123};
  }
  const std::string id = co_await p.create(MonitorTest::automatic(18571, true));
  const bool reached2 = co_await MonitorTest::until(p, id, "router", "Mapped to 1.2.3.4:40123");
  EXPECT_TRUE(reached2);
  {
    // The next renewal returns this address, as if the provider had changed it; the status has to
    // follow without a new map.
    std::lock_guard lock(t.wan_->m);
    t.wan_->mapped = {ip::make_address("1.2.3.5"), 40124};
  }
  const bool reached3 = co_await MonitorTest::until(p, id, "router", "Mapped to 1.2.3.5:40124");
  EXPECT_TRUE(reached3);
  // Marks where the removal starts, so that only later events are compared. The monitor may still
  // tick in between, which is why "renew" is erased below.
  const std::size_t before = t.log_->all().size();
  co_await p.remove(id);
  std::vector<std::string> after = t.log_->all();
  after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(before));
  std::erase(after, "renew");
  // The monitor leaves the firewall rule to the removal, which removes it once.
  EXPECT_EQ(after, (std::vector<std::string>{"release", "firewall remove 192.168.77.10:18571"}));
  const json::object left = co_await p.list();
  EXPECT_TRUE(left.at("rules").as_array().empty());
}

TEST_F(MonitorTest, TheMonitorRenewsAndARemovalRemovesTheFirewallRuleOnce) {
  run(renewedThenRemoved);
}

awaitable<void> outsideTests(MonitorTest& t, network::Publications& p) {
  // Listens on a port chosen by the system and accepts nothing; the backlog is enough for a tcp
  // connection to the target to succeed.
  ip::tcp::acceptor service(co_await asio::this_coro::executor, {ip::make_address("127.0.0.1"), 0});
  const std::vector<std::pair<std::uint16_t, std::string>> cases = {
      {40500, "Reachable from the internet at 1.2.3.4:40500 (tested by the relay)."},
      {40501, "Unverified. Test from another internet connection."},  // no relay account
  };
  for (const auto& [external, text] : cases) {
    {
      std::lock_guard lock(t.wan_->m);
      t.wan_->mapped = {ip::make_address("1.2.3.4"), external};
    }
    // The first rule still exists when the second is created, so the listen ports must differ:
    // 40500 gives 18500 and 40501 gives 18501.
    Rule rule = MonitorTest::automatic(static_cast<std::uint16_t>(external - 22000), false);
    rule.protocol = "tcp";
    rule.target = service.local_endpoint().port();
    rule.external = external;
    const std::string id = co_await p.create(rule);
    const std::string asked = "outside " + std::to_string(external);
    // Waits for the question before looking at the text. "Unverified" is also what an untested
    // rule shows, so for 40501 the text alone would not prove that the relay was asked.
    for (int i = 0; i < 300 && std::ranges::count(t.outside_->all(), asked) == 0; ++i)
      co_await sleepFor(std::chrono::milliseconds(30));
    const bool shown = co_await MonitorTest::until(p, id, "external", text);
    EXPECT_TRUE(shown) << external;
  }
  // UDP is never tested: nothing has to answer a datagram.
  const std::string udp = co_await p.create(MonitorTest::automatic(18576, false));
  // The last loop pass left mapped at 40501, so the udp rule shows that port although it asked for
  // 18576.
  const bool ticked = co_await MonitorTest::until(p, udp, "router", "Mapped to 1.2.3.4:40501");
  EXPECT_TRUE(ticked);
  const json::object status = co_await MonitorTest::statusOf(p, udp);
  EXPECT_EQ(status.at("external"), "Unverified. Test from another internet connection.");
  // The exact list shows two things: the udp rule added no entry, and each tcp port was asked
  // about once although the monitor kept ticking.
  EXPECT_EQ(t.outside_->all(), (std::vector<std::string>{"outside 40500", "outside 40501"}));
}

TEST_F(MonitorTest, ALinkedRelayTestsTcpPublicationsFromOutside) {
  run(outsideTests);
}

awaitable<void> privateWan(MonitorTest& t, network::Publications& p) {
  {
    std::lock_guard lock(t.wan_->m);
    t.wan_->mapped = {ip::make_address("100.64.0.9"), 18572};
  }
  std::string message;
  try {
    co_await p.create(MonitorTest::automatic(18572, true));
  } catch (const Error& e) {
    message = e.message();
  }
  EXPECT_EQ(
      message,
      "The router returned a private WAN address. Check the upstream router or ask your ISP for a public "
      "address.");
  // The mapping had been made before the address was judged, so it has to be given back.
  EXPECT_EQ(t.log_->all(), (std::vector<std::string>{"map", "release"}));  // no firewall rule was made
  const json::object list = co_await p.list();
  // create throws, yet the rule stays in the list and carries the same text as its router status.
  EXPECT_EQ(list.at("rules").as_array()[0].at("status").at("router"), message.c_str());
}

TEST_F(MonitorTest, APrivateWanAddressIsRefusedAndTheLeaseReleased) {
  run(privateWan);
}

// A stand-in for the edge's listener: the first line of the next connection that is not the
// monitor's certificate probe (whose lines land in `probes`).
std::string firstLine(ip::tcp::acceptor& edge, std::vector<std::string>& probes) {
  for (;;) {
    ip::tcp::socket s(edge.get_executor());
    edge.accept(s);
    std::string line;
    char c = 0;
    while (line.size() < 200 && boost::asio::read(s, boost::asio::buffer(&c, 1)) == 1 && c != '\n') line += c;
    if (!line.starts_with("PROXY TCP4 127.0.0.1 127.0.0.1 ")) return line;
    probes.push_back(line);
  }
}

awaitable<void> dashboard(MonitorTest& t, network::Publications& p) {
  boost::asio::io_context io;
  // Takes the edge's place on its port. It listens before the rule is created, and since accept is
  // called synchronously, io does not have to run.
  ip::tcp::acceptor edgeListener(io, {ip::address_v4::loopback(), 18743});
  Rule rule;
  rule.kind = "dashboard";
  rule.listen = 18573;
  rule.external = 443;
  rule.protocol = "tcp";
  rule.automatic = true;
  // Names one client; the other one is used below to show that the forwarding does not apply this
  // list.
  rule.sources = {std::string(kClientV4)};
  const std::string id = co_await p.create(rule);
  EXPECT_TRUE(
      co_await MonitorTest::until(p, id, "tls", "Awaiting certificate. Check external TCP 443 and DNS."));
  {
    std::lock_guard lock(t.edge_->m);
    EXPECT_EQ(t.edge_->starts.size(), 1u);
    const auto& start = t.edge_->starts.at(0);
    EXPECT_EQ(start.hostName, "1.2.3.4");  // the router's WAN address
    EXPECT_EQ(start.sources.size(), 1u);
    EXPECT_EQ(start.sources.at(0).network.to_string(), kClientV4);
    EXPECT_EQ(start.dashboardPort, 18741);
    EXPECT_EQ(start.edgeKey, "edge-key");
    EXPECT_EQ(start.dataDir, t.data_.path());
  }
  // Every client reaches the edge, which filters itself, after a PROXY line naming it.
  std::vector<std::string> probes;
  for (const char* from : {kClientV4, kOtherClientV4}) {
    std::string seen;
    // The exchange blocks and works from the client namespace, so it needs a thread of its own
    // while the other end is being read.
    std::thread client([&] { (void)tcpExchange(*t.lan_, kHostV4, 18573, "hello", from); });
    // accept and read block, and the forwarding under test needs the runtime, so the wait is moved
    // off it.
    seen = co_await offload([&edgeListener, &probes] { return firstLine(edgeListener, probes); });
    // firstLine has closed its socket by now, which ends the client's read and lets the join
    // return.
    client.join();
    EXPECT_TRUE(seen.starts_with(std::string("PROXY TCP4 ") + from + " 192.168.77.10 ")) << seen;
    EXPECT_TRUE(seen.ends_with(" 18573\r")) << seen;
  }
  // The probe speaks for itself: its own local port, then the edge's.
  for (const auto& line : probes) EXPECT_TRUE(line.ends_with(" 18743\r")) << line;

  // A new WAN address restarts the edge with it as the host name; an edge that ended stops it all.
  {
    std::lock_guard lock(t.wan_->m);
    t.wan_->mapped = {ip::make_address("5.6.7.8"), 443};
  }
  // The second start must be seen before exited is set: the flag counts for the first handle too,
  // and the edge might be stopped for good without the restart.
  for (int i = 0; i < 300 && t.edge_->count() < 2; ++i) co_await sleepFor(std::chrono::milliseconds(30));
  t.edge_->exited = true;
  const bool reached4 = co_await MonitorTest::until(p, id, "host", "Closed");
  EXPECT_TRUE(reached4);
  const json::object status = co_await MonitorTest::statusOf(p, id);
  EXPECT_EQ(status.at("tls"), "HTTPS stopped. Remove the rule and retry.");
  std::vector<std::string> events = t.log_->all();
  std::erase(events, "renew");
  // The old edge is stopped before the new one starts. At the end the edge is stopped even though
  // it reported its exit, and the lease goes last.
  EXPECT_EQ(events, (std::vector<std::string>{"map", "edge start 1.2.3.4", "edge stop", "edge start 5.6.7.8",
                                              "edge stop", "release"}));
}

TEST_F(MonitorTest, TheDashboardRunsTheEdgeOnTheWanAddressAndFollowsIt) {
  run(dashboard);
}

}  // namespace
}  // namespace qv::test
