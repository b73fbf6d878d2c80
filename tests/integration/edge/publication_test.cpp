// A dashboard publication with its HTTPS edge through the real controller on a LAN of the
// suite's own: pebble and its DNS sit on the client's side of the link, as the internet would,
// and validate over TLS-ALPN-01 through the host listener, the forwarder and Caddy. The monitor
// ticks every 45 s, so this test waits for two of its ticks.
#include "integration/edge/edge_support.hpp"
#include "integration/edge/pebble.hpp"
#include "integration/publications/lan_fixture.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <signal.h>

#include <algorithm>

namespace qv::edge {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace qv::test;

constexpr const char* kName = "dash.example.test";
constexpr std::uint16_t kListen = 18443;

struct Fetched {
  std::string code, body;
};

// A client on the LAN's far side at `from`, naming the host, trusting pebble's root.
Fetched fetch(const Lan& lan, const std::string& from, const fs::path& root, const std::string& path,
              std::vector<std::string> extra = {}) {
  std::vector<std::string> words{
      "curl",        "-sS",
      "--max-time",  "10",
      "--interface", from,
      "--resolve",   std::string(kName) + ":" + std::to_string(kListen) + ":" + kHostV4,
      "--cacert",    root.string(),
      "-w",          "\n%{http_code}"};
  words.insert(words.end(), extra.begin(), extra.end());
  words.push_back("https://" + std::string(kName) + ":" + std::to_string(kListen) + path);
  const auto r = edge::test::run(words, {}, lan.client());
  const auto cut = r.out.rfind('\n');
  if (cut == std::string::npos) return {"", r.err};
  return {r.out.substr(cut + 1), r.out.substr(0, cut)};
}

// The Caddy processes running from this data directory's tls/.
int caddiesOf(const fs::path& data) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::error_code link;
    if (fs::read_symlink(entry.path() / "exe", link) == data / "tls" / "caddy") ++n;
  }
  return n;
}

// The worker serving this data directory's edge, or -1.
int workerOf(const fs::path& data) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string line = test::readAll(entry.path() / "cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find("--https-worker --data-dir " + data.string() + " ") != std::string::npos)
      return std::stoi(entry.path().filename().string());
  }
  return -1;
}

std::string statusOf(Controller& c, const std::string& token, const std::string& id, const char* key) {
  const auto list = c.get("/api/network", bearer(token)).json();
  for (const auto& e : list.at("rules").as_array())
    if (e.at("id") == id.c_str()) {
      const auto* v = e.at("status").as_object().if_contains(key);
      return v ? std::string(v->as_string()) : "";
    }
  return "<gone>";
}

TEST(DashboardPublication, ServesHttpsWithAPebbleCertificateAndLeavesNoCaddyBehind) {
  Lan lan;
  edge::test::Pebble pebble(
      {.validationPort = kListen, .address = kClientV4, .answer = kHostV4, .netns = lan.client()});
  ASSERT_TRUE(pebble.up()) << pebble.log();
  Controller c(Headers{{"QUORVELIN_LOCAL_TRANSIENT", "1"},
                       {"QUORVELIN_TEST_ACME_DIRECTORY", pebble.directory()},
                       {"QUORVELIN_TEST_TRUST_ROOTS", pebble.trust().string()}});
  const std::string owner = c.createOwner("owner", "correct horse battery");
  const json::object rule{{"kind", "dashboard"},    {"listen", kListen},  {"external", 443},
                          {"protocol", "tcp"},      {"automatic", false}, {"firewall", false},
                          {"sources", {kClientV4}}, {"hostname", kName}};
  const auto created = c.postJson("/api/network", rule, bearer(owner));
  ASSERT_EQ(created.status, 200u) << created.body;
  const std::string id(created.json().at("id").as_string());

  // The certificate comes through the publication; then an allowed client signs in.
  ASSERT_TRUE(edge::test::within(std::chrono::seconds(90),
                                 [&] { return fetch(lan, kClientV4, pebble.root(), "/").code == "200"; }))
      << test::readAll(c.dir() / "tls" / "https.log") << pebble.log();
  const auto login = fetch(lan, kClientV4, pebble.root(), "/api/login",
                           {"-H", "Content-Type: application/json", "-H", "Origin: https://dash.example.test",
                            "--data", R"({"username":"owner","password":"correct horse battery"})"});
  ASSERT_EQ(login.code, "200") << login.body;
  const std::string token(json::parse(login.body).at("token").as_string());
  EXPECT_EQ(
      fetch(lan, kClientV4, pebble.root(), "/api/overview", {"-H", "Authorization: Bearer " + token}).code,
      "200");
  EXPECT_EQ(fetch(lan, kClientV4, pebble.root(), "/instance/" + std::string(64, 'a')).code, "403")
      << "the dashboard knows the request came through the edge";
  const auto outside = fetch(lan, kOtherClientV4, pebble.root(), "/api/overview");
  EXPECT_EQ(outside.code + "|" + outside.body, "403|") << "Caddy's own 403 outside the sources";
  // The monitor's probe, at its first tick or its next one.
  EXPECT_TRUE(edge::test::within(std::chrono::seconds(50), [&] {
    return statusOf(c, owner, id, "tls") == "Trusted HTTPS on dash.example.test";
  })) << statusOf(c, owner, id, "tls");

  // A killed worker takes Caddy with it, and the monitor tears the publication down.
  EXPECT_EQ(caddiesOf(c.dir()), 1);
  ASSERT_GT(workerOf(c.dir()), 0);
  ::kill(workerOf(c.dir()), SIGKILL);
  EXPECT_TRUE(edge::test::within(std::chrono::seconds(5), [&] { return caddiesOf(c.dir()) == 0; }));
  EXPECT_TRUE(edge::test::within(std::chrono::seconds(50), [&] {
    return statusOf(c, owner, id, "tls") == "HTTPS stopped. Remove the rule and retry.";
  })) << statusOf(c, owner, id, "tls");
  EXPECT_EQ(statusOf(c, owner, id, "host"), "Closed");

  // Restarted, the controller restores the publication with a new edge; killed, it leaves no
  // Caddy behind: the worker's input ends, so Caddy ends too.
  c.restart();
  EXPECT_TRUE(edge::test::within(std::chrono::seconds(20), [&] { return caddiesOf(c.dir()) == 1; }));
  ::kill(c.pid(), SIGKILL);
  EXPECT_TRUE(edge::test::within(std::chrono::seconds(10), [&] { return caddiesOf(c.dir()) == 0; }));
}

}  // namespace
}  // namespace qv::edge
