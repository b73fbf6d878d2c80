// tls/caddy.json as the edge writes it, against fixtures, and as the carried Caddy reads it.
#include "edge/build_settings.hpp"
#include "edge/caddy_edge.hpp"
#include "integration/edge/edge_support.hpp"
#include "qv/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace qv::edge {
namespace {

namespace fs = std::filesystem;

relay::Cidr cidr(std::string_view text) {
  return *relay::Cidr::parse(text);
}

ConfigInput input(std::string host, std::vector<relay::Cidr> sources = {}) {
  return {.hostName = std::move(host),
          .sources = std::move(sources),
          .tlsDir = "/data/tls",
          .dashboardPort = 18741,
          .edgeKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
          .acmeDirectory = "https://acme-v02.api.letsencrypt.org/directory"};
}

// The fixture's members in the fixture's order, written as compactly as the edge writes them.
std::string fixture(const std::string& name) {
  return boost::json::serialize(
      boost::json::parse(test::readAll(fs::path(QV_SOURCE_DIR) / "tests/fixtures/edge" / name)));
}

TEST(CaddyConfig, MatchesTheFixtures) {
  struct Case {
    ConfigInput in;
    const char* fixture;
  };
  const Case cases[] = {
      {input("dash.example.com"), "caddy-domain.json"},
      // an IP address asks for the short-lived profile
      {input("1.2.3.4"), "caddy-ipv4.json"},
      // a bare address becomes a /32 or /128 range, and everything else gets 403
      {input("dash.example.com", {cidr("203.0.113.7"), cidr("198.51.100.0/24"), cidr("2001:db8::1")}),
       "caddy-sources.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(caddyConfig(c.in), fixture(c.fixture)) << c.fixture;
}

TEST(CaddyConfig, TestRootsAreTrustedForTheAcmeServer) {
  auto in = input("dash.example.test");
  in.trustedRoots = "/roots/pebble.pem";
  const auto issuer =
      boost::json::parse(caddyConfig(in)).at_pointer("/apps/tls/automation/policies/0/issuers/0");
  EXPECT_EQ(issuer.at("trusted_roots_pem_files"), boost::json::array{"/roots/pebble.pem"});
}

// The carried Caddy accepts what the edge writes (the IP case needs a runtime with profiles).
TEST(CaddyConfig, TheCarriedRuntimeValidatesIt) {
  qv::testing::TempDir dir;
  test::writeFile(dir.path() / "runtime.tar.gz", test::carriedArchive());
  process::Options tar{
      .program = "tar",
      .args = {"-xzf", (dir.path() / "runtime.tar.gz").string(), "-C", dir.path().string(), "caddy"}};
  ASSERT_EQ(process::run(tar).exitCode, 0);
  auto domain = input("dash.example.com", {cidr("203.0.113.7")});
  domain.tlsDir = dir.path();
  auto ip = input("1.2.3.4");
  ip.tlsDir = dir.path();
  for (const auto& [in, valid] : {std::pair{domain, true}, std::pair{ip, build::kAcmeProfiles}}) {
    test::writeFile(dir.path() / "caddy.json", caddyConfig(in));
    process::Options validate{.program = (dir.path() / "caddy").string(),
                              .args = {"validate", "--config", (dir.path() / "caddy.json").string()},
                              .env = {{"HOME", dir.path().string()}}};
    const auto run = process::run(validate);
    EXPECT_EQ(run.exitCode == 0, valid) << in.hostName << ": " << run.err;
  }
}

}  // namespace
}  // namespace qv::edge
