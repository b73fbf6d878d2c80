// Publications through the real controller on a LAN of the suite's own: services and project
// ports reached from a client namespace, sources, validation and failures, nftables rules,
// restarts and kills in the middle of an apply or a removal.
#include "integration/projects/projects_harness.hpp"
#include "integration/publications/lan_fixture.hpp"
#include "integration/runtime/engine_standin.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace qv::test {
namespace {

namespace json = boost::json;

class PublicationsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { lan_ = new Lan(); }
  static void TearDownTestSuite() {
    delete lan_;
    lan_ = nullptr;
  }

  // The controller's nft runs through a wrapper that waits while `slow` exists (saying so in
  // `held`) and fails while `fail` exists, so a test can hold or refuse a firewall change.
  void SetUp() override {
    const auto bin = tools_.path() / "bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "nft") << "#!/bin/sh\n"
                                  "[ -e '"
                               << slow().string() << "' ] && touch '" << held().string()
                               << "'\n"
                                  "while [ -e '"
                               << slow().string()
                               << "' ]; do sleep 0.05; done\n"
                                  "if [ -e '"
                               << fail().string()
                               << "' ]; then echo 'nft: refused' >&2; exit 1; fi\n"
                                  "exec /usr/sbin/nft \"$@\"\n";
    std::filesystem::permissions(bin / "nft", std::filesystem::perms::owner_all);
    controller_.emplace(
        Headers{{"PATH", bin.string() + ":" + std::getenv("PATH")}, {"QUORVELIN_LOCAL_TRANSIENT", "1"}});
    owner_ = controller_->createOwner();
  }

  std::filesystem::path slow() const { return tools_.path() / "slow"; }
  std::filesystem::path held() const { return tools_.path() / "held"; }
  // Waits until a firewall change is held by `slow`, so a kill lands in its middle.
  void waitHeld() {
    for (int i = 0; i < 400 && !std::filesystem::exists(held()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(std::filesystem::exists(held())) << "no firewall change was held; the controller wrote:\n"
                                                 << readFile(c().dir().parent_path() / "controller.log");
    std::filesystem::remove(held());
  }
  std::filesystem::path fail() const { return tools_.path() / "fail"; }
  static void touch(const std::filesystem::path& p) { std::ofstream(p) << ""; }
  // Holds every firewall change from now on; `held` tells of the first one after this.
  void holdFirewall() {
    std::filesystem::remove(held());
    touch(slow());
  }

  Controller& c() { return *controller_; }
  Reply publish(const json::object& rule) { return c().postJson("/api/network", rule, bearer(owner_)); }
  std::string mustPublish(const json::object& rule) {
    const Reply r = publish(rule);
    EXPECT_EQ(r.status, 200u) << r.body;
    return r.status == 200 ? std::string(r.json().at("id").as_string()) : "";
  }
  Reply removeRule(const std::string& id) {
    return c().postJson("/api/network/" + id + "/remove", json::object{}, bearer(owner_));
  }
  json::object listed() { return c().get("/api/network", bearer(owner_)).json().as_object(); }
  // The listed publication of this id, or an empty object.
  json::object entry(const std::string& id) {
    const json::object list = listed();
    for (const auto& e : list.at("rules").as_array())
      if (e.at("id") == id.c_str()) return e.as_object();
    return {};
  }
  std::string statusOf(const std::string& id, const char* key) {
    const json::object e = entry(id);
    if (e.empty()) return "<gone>";
    const auto* v = e.at("status").as_object().if_contains(key);
    return v ? std::string(v->as_string()) : "<absent>";
  }
  // Polls until the publication runs (after a restart the start-up task restores it).
  bool waitRunning(const std::string& id) {
    for (int i = 0; i < 200; ++i) {
      const std::string host = statusOf(id, "host");
      if (host != "Inactive" && host != "<gone>" && host != "Closed") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  static json::object service(std::uint16_t target, std::uint16_t listen, const char* protocol = "tcp") {
    return json::object{{"kind", "service"},  {"target", target},        {"listen", listen},
                        {"external", listen}, {"protocol", protocol},    {"automatic", false},
                        {"firewall", false},  {"sources", json::array{}}};
  }

  static Lan* lan_;
  qv::testing::TempDir tools_;
  std::optional<Controller> controller_;
  std::string owner_;
};

Lan* PublicationsTest::lan_ = nullptr;

TEST_F(PublicationsTest, TcpUdpAndIpv6ServicesReachTheClientAndSourcesChoose) {
  const auto tcp = Service::tcpEcho(18601);
  const auto udp = Service::udpEcho(18602);
  json::object limited = service(18601, 18501);
  limited["sources"] = json::array{kClientV4, "2001:db8::1"};
  const std::string tcpId = mustPublish(limited);
  EXPECT_EQ(tcpExchange(*lan_, kHostV4, 18501, "hello"), "hello");
  EXPECT_EQ(tcpExchange(*lan_, kHostV4, 18501, "hello", kOtherClientV4), "");

  // The same port over the other protocol is another endpoint; the same endpoint again is not.
  const std::string udpId = mustPublish(service(18602, 18501, "udp"));
  EXPECT_EQ(udpExchange(*lan_, kHostV4, 18501, "ping"), "ping");
  EXPECT_EQ(publish(service(18602, 18501, "udp")).error(), "That endpoint already has a publication.");

  json::object v6 = service(18601, 18503);
  v6["ipv6"] = true;
  const std::string v6Id = mustPublish(v6);
  EXPECT_EQ(tcpExchange(*lan_, kHostV6, 18503, "six", kClientV6), "six");

  const json::object list = listed();
  EXPECT_EQ(list.at("lan"), kHostV4);
  EXPECT_EQ(list.at("ipv6"), kHostV6);
  const json::object first = entry(tcpId);
  const json::object rule = first.at("rule").as_object();
  std::vector<std::string> keys;
  for (const auto& member : rule) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "project", "target", "listen", "external", "protocol",
                                            "automatic", "firewall", "sources", "hostname", "ipv6", "bind",
                                            "removing"}));
  EXPECT_EQ(rule.at("bind"), kHostV4);
  EXPECT_EQ(first.at("status"),
            (json::object{{"host", "192.168.77.10:18501"},
                          {"firewall", "Using existing host firewall"},
                          {"router", "Forward 18501 TCP to 192.168.77.10:18501"},
                          {"external", "Unverified. Test from another internet connection."},
                          {"tls", ""}}));
  EXPECT_EQ(statusOf(v6Id, "host"), "[2a00:77::10]:18503");
  EXPECT_EQ(statusOf(udpId, "router"), "Forward 18501 UDP to 192.168.77.10:18501");

  EXPECT_EQ(removeRule(tcpId).body, R"({"ok":true})");
  EXPECT_EQ(tcpExchange(*lan_, kHostV4, 18501, "hello"), "<no connection>");
  EXPECT_EQ(entry(tcpId), json::object{});
  EXPECT_EQ(udpExchange(*lan_, kHostV4, 18501, "ping"), "ping");  // the other protocol stays
  EXPECT_EQ(removeRule(tcpId).status, 404u);
}

TEST_F(PublicationsTest, ValidationRefusesInOrderWithEachMessage) {
  constexpr const char* kPorts =
      "Use an available listening port above 1023 and a valid external port and protocol.";
  constexpr const char* kDash = "Dashboard HTTPS requires external TCP 443 and a public IP or domain.";
  auto dashboard = [](std::uint16_t listen, std::uint16_t external, const char* host, bool ipv6) {
    return json::object{{"kind", "dashboard"},  {"target", 1},       {"listen", listen},
                        {"external", external}, {"protocol", "tcp"}, {"automatic", false},
                        {"firewall", false},    {"hostname", host},  {"ipv6", ipv6}};
  };
  auto with = [](json::object o, const char* key, json::value v) {
    o[key] = std::move(v);
    return o;
  };
  json::array many;
  for (int i = 0; i < 33; ++i) many.emplace_back("10.0.0." + std::to_string(i));
  const json::object base = service(18601, 18520);
  const std::vector<std::pair<json::object, std::string>> cases{
      {with(with(base, "ipv6", true), "external", 18521),
       "IPv6 opens the host port directly. Choose the same host and external port."},
      {with(base, "listen", 1023), kPorts},
      {with(base, "external", 0), kPorts},
      {with(base, "listen", 70000), kPorts},
      {with(base, "protocol", "TCP"), kPorts},
      {with(base, "sources", many), kPorts},
      {with(with(base, "listen", 2375), "external", 2375),
       "The listening port is reserved for the local runtime."},
      {with(base, "listen", 32100), "The listening port is reserved for the local runtime."},
      {with(base, "listen", c().port()), "The listening port is reserved for the local runtime."},
      {with(base, "target", 18742), "Select a service port outside the private control and project ranges."},
      {with(base, "target", 32100), "Select a service port outside the private control and project ranges."},
      {with(base, "target", 0), "Select a service port outside the private control and project ranges."},
      {with(with(base, "kind", "project"), "project", "nope"), "Select an existing project port."},
      {with(base, "kind", "relay"), "Unknown publication target."},
      {json::object{}, kPorts},
      {dashboard(443, 443, "example.com", false), kPorts},
      {dashboard(18443, 18443, "example.com", true), kDash},
      {dashboard(18443, 444, "example.com", false), kDash},
      {dashboard(18443, 443, "10.0.0.5", false), kDash},
      {dashboard(18443, 443, "localhost", false), kDash},
      {dashboard(18443, 443, "example.com.", false), kDash},
      {dashboard(18443, 443, "203.0.113.9", false), kDash},
      {dashboard(18443, 443, "", false), "Enter the public IP or domain for manual routing."},
      {with(base, "sources", json::array{"192.168.1.0/24", "10.0.0.300"}), "Invalid source IP or CIDR"},
  };
  for (const auto& [body, message] : cases) {
    const Reply r = publish(body);
    EXPECT_EQ(r.status, 400u) << json::serialize(body);
    EXPECT_EQ(r.error(), message) << json::serialize(body);
  }
  EXPECT_TRUE(listed().at("rules").as_array().empty());  // nothing refused was stored

  // A member sees none of it.
  const std::string member = c().join(c().invite(owner_), "member", "member password 1");
  EXPECT_EQ(c().get("/api/network", bearer(member)).status, 403u);
  EXPECT_EQ(c().postJson("/api/network", service(18601, 18520), bearer(member)).status, 403u);
  EXPECT_EQ(c().postJson("/api/network/x/remove", json::object{}, bearer(member)).status, 403u);
  EXPECT_EQ(c().get("/api/network").status, 401u);
}

TEST_F(PublicationsTest, FailedAppliesStayInactiveWithTheirTextAndCanBeRemoved) {
  // No service: the probe fails; a UDP target is not probed.
  const Reply silent = publish(service(18609, 18530));
  EXPECT_EQ(silent.error(), "Local service did not respond");
  ASSERT_EQ(listed().at("rules").as_array().size(), 1u);
  const std::string silentId(listed().at("rules").as_array()[0].at("id").as_string());
  EXPECT_EQ(statusOf(silentId, "host"), "Inactive");
  EXPECT_EQ(statusOf(silentId, "router"), "Local service did not respond");
  EXPECT_EQ(tcpExchange(*lan_, kHostV4, 18530, "x"), "<no connection>");
  mustPublish(service(18609, 18531, "udp"));

  // Another process holds the port.
  const auto tcp = Service::tcpEcho(18601);
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address(kHostV4), 18532});
  EXPECT_EQ(publish(service(18601, 18532)).error(),
            "Cannot bind this port. Check the interface, port permissions and other services.");

  // Without a router on this LAN, or an edge that can serve the host name (this build's HTTPS
  // runtime takes no IP address host names), those steps fail and undo the listener.
  json::object automatic = service(18601, 18533);
  automatic["automatic"] = true;
  EXPECT_EQ(
      publish(automatic).error(),
      "The router did not advertise PCP or NAT-PMP. Enable automatic mapping for this machine or choose "
      "manual routing.");
  EXPECT_EQ(tcpExchange(*lan_, kHostV4, 18533, "x"), "<no connection>");
  const json::object dashboard{{"kind", "dashboard"},  {"listen", 18534},    {"external", 443},
                               {"protocol", "tcp"},    {"automatic", false}, {"firewall", false},
                               {"hostname", "1.2.3.4"}};
  EXPECT_EQ(
      publish(dashboard).error(),
      "This build's HTTPS runtime cannot get certificates for IP addresses. Use a fully qualified domain.");
  EXPECT_EQ(tcpExchange(*lan_, kHostV4, 18534, "x"), "<no connection>");
  json::object second = dashboard;
  second["listen"] = 18535;
  EXPECT_EQ(publish(second).error(), "That endpoint already has a publication.");

  EXPECT_EQ(removeRule(silentId).status, 200u);
  EXPECT_EQ(entry(silentId), json::object{});
  EXPECT_EQ(listed().at("rules").as_array().size(), 4u);
}

std::string ruleset() {
  return process::run({.program = "nft", .args = {"list", "ruleset"}}).out;
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Drops what no rule accepts, except loopback and answers.
void installDroppingRuleset() {
  auto r = process::run({.program = "nft",
                         .args = {"-f", "-"},
                         .stdinData = "flush ruleset\n"
                                      "table inet filter {\n"
                                      "  chain input { type filter hook input priority 0; policy drop;\n"
                                      "    iifname lo accept; ct state established,related accept; }\n"
                                      "}\n"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

TEST_F(PublicationsTest, TheFirewallOptionOpensExactlyThePublishedPort) {
  installDroppingRuleset();
  const std::string before = ruleset();
  const auto tcp = Service::tcpEcho(18601);
  json::object opened = service(18601, 18540);
  opened["firewall"] = true;
  const std::string id = mustPublish(opened);
  const std::string closedId = mustPublish(service(18601, 18541));
  EXPECT_EQ(tcpExchange(*lan_, kHostV4, 18540, "open"), "open");
  EXPECT_EQ(tcpExchange(*lan_, kHostV4, 18541, "shut"), "<no connection>");
  EXPECT_EQ(statusOf(id, "firewall"), "Host rule installed");
  const std::string during = ruleset();
  EXPECT_EQ(count(during, "QuorvelinLocal-" + id), 1) << during;
  EXPECT_EQ(count(during, "dport 18540"), 1) << during;
  EXPECT_EQ(count(during, "QuorvelinLocal-"), 1) << during;

  // A failed cleanup keeps the row, marked removing, and the next start finishes it.
  touch(fail());
  const Reply refused = removeRule(id);
  EXPECT_EQ(refused.status, 400u);
  EXPECT_NE(refused.error().find("refused"), std::string::npos) << refused.body;
  EXPECT_EQ(entry(id).at("rule").at("removing"), true);
  EXPECT_EQ(statusOf(id, "host"), "Inactive");
  EXPECT_EQ(tcpExchange(*lan_, kHostV4, 18540, "open"), "<no connection>");  // the listener is gone
  EXPECT_EQ(count(ruleset(), "QuorvelinLocal-" + id), 1);                    // the rule is not forgotten
  EXPECT_EQ(removeRule(id).status, 400u);                                    // the next removal tries again
  EXPECT_EQ(entry(id).at("rule").at("removing"), true);
  std::filesystem::remove(fail());
  c().restart();
  for (int i = 0; i < 100 && !entry(id).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(entry(id), json::object{});
  EXPECT_TRUE(waitRunning(closedId));
  EXPECT_EQ(ruleset(), before);
  process::run({.program = "nft", .args = {"flush", "ruleset"}});
}

// A request whose controller is killed under it.
void cutShort(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception&) {
  }
}

TEST_F(PublicationsTest, RestartsAndKillsDuringApplyOrRemovalLeaveNothingOpenBehind) {
  installDroppingRuleset();
  const std::string before = ruleset();
  const auto tcp = Service::tcpEcho(18601);
  json::object rule = service(18601, 18550);
  rule["firewall"] = true;
  const std::string id = mustPublish(rule);

  c().restart();
  ASSERT_TRUE(waitRunning(id));
  EXPECT_EQ(tcpExchange(*lan_, kHostV4, 18550, "again"), "again");
  EXPECT_EQ(count(ruleset(), "QuorvelinLocal-" + id), 1);

  // Killed while the firewall rule of a new publication is being added: stored, so re-applied.
  holdFirewall();
  rule["listen"] = 18551;
  rule["external"] = 18551;
  std::thread applying([&] { cutShort([&] { (void)publish(rule); }); });
  waitHeld();
  c().restart();
  applying.join();
  std::filesystem::remove(slow());
  ASSERT_EQ(listed().at("rules").as_array().size(), 2u);
  const std::string second(listed().at("rules").as_array()[1].at("id").as_string());
  ASSERT_TRUE(waitRunning(second));
  EXPECT_EQ(tcpExchange(*lan_, kHostV4, 18551, "late"), "late");
  EXPECT_EQ(count(ruleset(), "QuorvelinLocal-" + second), 1);

  // Killed while removing: the next start finishes the removal.
  holdFirewall();
  std::thread removing([&] { cutShort([&] { (void)removeRule(id); }); });
  waitHeld();
  c().restart();
  removing.join();
  std::filesystem::remove(slow());
  for (int i = 0; i < 100 && !entry(id).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(entry(id), json::object{});
  EXPECT_EQ(count(ruleset(), "QuorvelinLocal-" + id), 0);
  EXPECT_EQ(tcpExchange(*lan_, kHostV4, 18550, "gone"), "<no connection>");

  EXPECT_EQ(removeRule(second).status, 200u);
  EXPECT_EQ(ruleset(), before);
  process::run({.program = "nft", .args = {"flush", "ruleset"}});
}

// The agent's side of one static site: its HTTP port is the project's first public port.
std::string siteAgent(const SeenRequest& req, const std::string& credential) {
  if (req.target.starts_with("/local/identity/") || req.target == "/local/transport")
    return agentReply(req, credential, "none");
  if (req.target == "/local/catalog")
    return replyWithLength(200, R"([{"key":"static-site","name":"Static website"}])");
  if (req.target == "/local/resolve") {
    const json::object spec{{"presetKey", "static-site"},
                            {"image", "nginx:alpine"},
                            {"env", json::object{}},
                            {"volumePath", "/usr/share/nginx/html"},
                            {"cpuLimit", 0.5},
                            {"memLimitMb", 64},
                            {"httpPort", 80},
                            {"tcpPorts", json::array{80}},
                            {"udpPorts", json::array{}}};
    return replyWithLength(200, json::serialize(spec));
  }
  if (req.method == "POST" && req.target == "/projects")
    return replyWithLength(201, R"({"containerId":"c1"})");
  return replyWithLength(200, R"({"ok":true})");
}

TEST_F(PublicationsTest, AProjectPortIsPublishedAndGoesWithTheProject) {
  const std::string credential = readFile(c().dir() / "agent.key");
  EngineStandIn agent([&credential](const SeenRequest& req) { return siteAgent(req, credential); }, 18742);
  configureRuntime(c(), owner_, 1024, 10);
  const std::string project = mustCreate(c(), owner_, "site", 1);
  ASSERT_FALSE(project.empty());
  const json::object listedProject = qv::test::listed(c(), owner_, project);
  const auto port = static_cast<std::uint16_t>(listedProject.at("ports").as_array()[0].at("port").as_int64());
  const auto site = Service::http(port, "<h1>our site</h1>");

  json::object rule{{"kind", "project"}, {"project", project}, {"target", port},     {"listen", 18560},
                    {"external", 18560}, {"protocol", "udp"},  {"automatic", false}, {"firewall", false}};
  EXPECT_EQ(publish(rule).error(), "Select an existing project port.");
  rule["protocol"] = "tcp";
  rule["target"] = port + 1;
  EXPECT_EQ(publish(rule).error(), "Select an existing project port.");
  rule["target"] = port;
  const std::string id = mustPublish(rule);
  const std::string page = tcpExchange(*lan_, kHostV4, 18560, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_NE(page.find("<h1>our site</h1>"), std::string::npos) << page;

  const Reply deleted = act(c(), owner_, project, "delete");
  EXPECT_EQ(deleted.status, 200u) << deleted.body;
  EXPECT_EQ(entry(id), json::object{});
  EXPECT_TRUE(listed().at("rules").as_array().empty());
  EXPECT_EQ(tcpExchange(*lan_, kHostV4, 18560, "GET / HTTP/1.0\r\n\r\n"), "<no connection>");
}

}  // namespace
}  // namespace qv::test
