// The firewall allow-lists applied for real: the helper container changes the filter rules of
// the test engine's network namespace (the suite's own), and nothing else there.
#include "integration/broker/broker_process.hpp"
#include "support/agent_process.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace qv::test {
namespace {

namespace json = boost::json;
using boost::beast::http::verb;

const std::string kImage = "qv-fixture/node-helper:1";  // busybox with this machine's iptables
const std::string kJump = "-A DOCKER-USER -j QUORVELIN_ALLOW";
const std::string kKept = "-A DOCKER-USER -s 192.0.2.98/32 -j RETURN";

std::string iptables(std::vector<std::string> args) {
  args.insert(args.begin(), {"iptables", "-w", "10"});
  ProgramRun run = runTool(std::move(args));
  EXPECT_EQ(run.code, 0) << run.err;
  return run.out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("-A")) out.push_back(line);
  return out;
}

std::vector<std::string> chain(const std::string& name) {
  return lines(iptables({"-S", name}));
}

// What the helper must leave alone: the tables and chains the engine does not manage either.
std::string untouched() {
  std::string out;
  for (std::string table : {"mangle", "raw"}) out += runTool({"iptables-save", "-t", table}).out;
  for (std::string name : {"INPUT", "OUTPUT", "QV_SENTINEL"}) out += iptables({"-S", name});
  std::string kept;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (!line.starts_with("#")) kept += line + "\n";  // iptables-save dates its output
  return kept;
}

void removeOurRules() {
  while (runTool({"iptables", "-w", "10", "-D", "DOCKER-USER", "-j", "QUORVELIN_ALLOW"}).code == 0) {
  }
  while (runTool({"iptables", "-w", "10", "-D", "DOCKER-USER", "-s", "192.0.2.98/32", "-j", "RETURN"}).code ==
         0) {
  }
  for (std::string name : {"QUORVELIN_ALLOW", "QV_SENTINEL"}) {
    runTool({"iptables", "-w", "10", "-F", name});
    runTool({"iptables", "-w", "10", "-X", name});
  }
  while (runTool({"iptables", "-w", "10", "-t", "mangle", "-D", "PREROUTING", "-s", "192.0.2.97/32", "-j",
                  "RETURN"})
             .code == 0) {
  }
}

std::string rulesBody(const std::string& rules) {
  return R"({"rules":)" + rules + "}";
}

class Firewall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DOCKER_SOCKET"))
      GTEST_FAIL() << "test services are not running (scripts/test-services start)";
    removeOurRules();  // an interrupted run may have left them
    iptables({"-N", "QV_SENTINEL"});
    iptables({"-A", "QV_SENTINEL", "-s", "192.0.2.99", "-j", "RETURN"});
    iptables({"-A", "DOCKER-USER", "-s", "192.0.2.98", "-j", "RETURN"});
    iptables({"-t", "mangle", "-A", "PREROUTING", "-s", "192.0.2.97", "-j", "RETURN"});
    before_ = untouched();
  }
  void TearDown() override {
    if (HasFailure() && broker_) std::cerr << "broker output:\n" << broker_->log();
    if (HasFailure() && agent_) std::cerr << "agent output:\n" << agent_->log();
    agent_.reset();
    broker_.reset();
    removeOurRules();
  }

  // The chain's rules for what the helper was given: the interface is loopback's, the one the
  // route probe's address leads to in a namespace with only `lo`.
  static std::string rule(int port, const std::string& proto, const std::string& source) {
    std::string out = "-A QUORVELIN_ALLOW";
    if (!source.empty()) out += " -s " + source;
    out += " -i lo -p " + proto + " -m conntrack --ctstate NEW --ctorigdstport " + std::to_string(port);
    return out + (source.empty() ? " -j DROP" : " -j RETURN");
  }
  void expectJumpFirstOnce() {
    auto rules = chain("DOCKER-USER");
    ASSERT_FALSE(rules.empty());
    EXPECT_EQ(rules.front(), kJump);
    EXPECT_EQ(std::count(rules.begin(), rules.end(), kJump), 1);
    EXPECT_NE(std::find(rules.begin(), rules.end(), kKept), rules.end()) << "the operator's rule is gone";
  }

  std::string before_;
  std::unique_ptr<BrokerProcess> broker_;
  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(Firewall, RulesAppearAreReplacedAndNothingElseChanges) {
  broker_ = std::make_unique<BrokerProcess>(
      Headers{{"HELPER_IMAGE", kImage}, {"FIREWALL_ROUTE_PROBE", "127.0.0.1"}});
  agent_ = std::make_unique<AgentProcess>(
      Headers{{"DOCKER_SOCKET", broker_->socket()}, {"NODE_CONTROL_SOCKET", broker_->socket()}});
  agent_->start();

  // Through the agent, delegated to the broker.
  auto synced = agent_->post("/firewall/sync", rulesBody(R"([
      {"public":30001,"proto":"tcp","allow":["10.1.2.3","10.9.0.0/16"]},
      {"public":30002,"proto":"udp","allow":["192.0.2.7"]}])"));
  ASSERT_EQ(synced.status, 200u) << synced.body;
  EXPECT_EQ(synced.json(), json::parse(R"({"ok":true,"rules":2})"));
  EXPECT_EQ(chain("QUORVELIN_ALLOW"),
            (std::vector<std::string>{rule(30001, "tcp", "10.1.2.3/32"), rule(30001, "tcp", "10.9.0.0/16"),
                                      rule(30001, "tcp", ""), rule(30002, "udp", "192.0.2.7/32"),
                                      rule(30002, "udp", "")}));
  expectJumpFirstOnce();

  // A second list replaces the first; the jump stays first and single.
  Reply replaced = broker_->call(verb::post, "/control/firewall",
                                 rulesBody(R"([{"public":30999,"proto":"tcp","allow":["203.0.113.0/24"]}])"));
  ASSERT_EQ(replaced.status, 200u) << replaced.body;
  EXPECT_EQ(replaced.body, "null");
  std::vector<std::string> now{rule(30999, "tcp", "203.0.113.0/24"), rule(30999, "tcp", "")};
  EXPECT_EQ(chain("QUORVELIN_ALLOW"), now);
  expectJumpFirstOnce();

  // Refused before any helper runs: the chain stays as it is.
  for (std::string rules : {
           R"([{"public":22,"proto":"tcp","allow":["10.0.0.1"]}])",
           R"([{"public":31000,"proto":"tcp","allow":["10.0.0.1"]}])",
           R"([{"public":30001,"proto":"tcp","allow":["::1"]}])",
           R"([{"public":30001,"proto":"tcp","allow":["10.0.0.1 -j ACCEPT"]}])",
           R"([{"public":30001,"proto":"icmp","allow":["10.0.0.1"]}])",
           R"([{"public":30001,"proto":"tcp","allow":["10.0.0.1"],"table":"nat"}])",
       }) {
    EXPECT_EQ(broker_->call(verb::post, "/control/firewall", rulesBody(rules)).status, 403u) << rules;
  }
  auto ipv6 =
      agent_->post("/firewall/sync", rulesBody(R"([{"public":30001,"proto":"tcp","allow":["::/0"]}])"));
  EXPECT_EQ(ipv6.status, 400u);
  EXPECT_EQ(ipv6.error(), "Only IPv4 source rules are supported on these published ports");
  auto port =
      agent_->post("/firewall/sync", rulesBody(R"([{"public":70000,"proto":"tcp","allow":["1.2.3.4"]}])"));
  EXPECT_EQ(port.status, 400u);
  EXPECT_EQ(port.error(), "Invalid firewall port");
  EXPECT_EQ(chain("QUORVELIN_ALLOW"), now);

  // Syncs at once: each leaves a whole list, one jump, and the operator's rule.
  std::vector<std::thread> syncs;
  std::vector<unsigned> statuses(4);
  for (int i = 0; i < 4; ++i) {
    syncs.emplace_back([&, i] {
      std::string list =
          R"([{"public":)" + std::to_string(30100 + i) + R"(,"proto":"tcp","allow":["10.0.0.1"]}])";
      statuses[i] = broker_->call(verb::post, "/control/firewall", rulesBody(list)).status;
    });
  }
  for (auto& t : syncs) t.join();
  EXPECT_EQ(statuses, std::vector<unsigned>(4, 200u));
  auto last = chain("QUORVELIN_ALLOW");
  ASSERT_EQ(last.size(), 2u);
  int winner = std::stoi(last[1].substr(last[1].rfind("--ctorigdstport ") + 16));
  EXPECT_EQ(last, (std::vector<std::string>{rule(winner, "tcp", "10.0.0.1/32"), rule(winner, "tcp", "")}));
  expectJumpFirstOnce();

  // An empty list opens every port again and leaves the jump in place.
  ASSERT_EQ(broker_->call(verb::post, "/control/firewall", rulesBody("[]")).status, 200u);
  EXPECT_TRUE(chain("QUORVELIN_ALLOW").empty());
  expectJumpFirstOnce();

  EXPECT_EQ(untouched(), before_);
  Reply helpers =
      unixCall(engineSocket(), verb::get,
               "/containers/json?all=1&filters=%7B%22label%22%3A%5B%22quorvelin.role%3Dfirewall%22%5D%7D");
  EXPECT_EQ(helpers.body, "[]\n") << "a helper container was left behind";
}

TEST_F(Firewall, AHelperThatFailsIsReportedWithItsExitCode) {
  // The agent applies the rules itself here; in a namespace with only `lo` no route leads to this address.
  agent_ = std::make_unique<AgentProcess>(Headers{{"DOCKER_SOCKET", engineSocket()},
                                                  {"QUOTA_HELPER_IMAGE", kImage},
                                                  {"FIREWALL_ROUTE_PROBE", "203.0.113.1"}});
  agent_->start();
  auto failed =
      agent_->post("/firewall/sync", rulesBody(R"([{"public":30001,"proto":"tcp","allow":["10.0.0.1"]}])"));
  EXPECT_EQ(failed.status, 500u) << failed.body;
  EXPECT_EQ(failed.error(), "firewall helper exited with code 3");
  EXPECT_TRUE(runTool({"iptables", "-w", "10", "-S", "QUORVELIN_ALLOW"}).code != 0)
      << "the chain was made anyway";
  EXPECT_EQ(untouched(), before_);
}

}  // namespace
}  // namespace qv::test
