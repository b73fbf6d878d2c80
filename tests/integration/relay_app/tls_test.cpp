// The relay serving HTTPS and WSS itself from a certificate and key file, and rereading them on
// SIGHUP without dropping what runs.
#include "relay_peer.hpp"

#include "qv/process.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <fstream>

namespace qv::relaytest {
namespace {

void makeCertificate(const fs::path& cert, const fs::path& key) {
  auto run = process::run(process::Options{
      .program = "openssl",
      .args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
               "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
               key.string(), "-out", cert.string()}});
  ASSERT_EQ(run.exitCode, 0) << run.err;
}

TEST(RelayTls, ServesHttpsAndWssAndRereadsTheCertificateOnSighup) {
  qv::testing::TempDir files;
  const auto cert = files.path() / "cert.pem";
  const auto key = files.path() / "key.pem";
  makeCertificate(cert, key);
  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
  // Created without starting, because setTls has to come before start() and before origin() is
  // asked for an https address.
  RelayProcess relay({"--tls-cert", cert.string(), "--tls-key", key.string(), "--public-host", "127.0.0.1"},
                     false);
  relay.setTls(true);
  relay.start();
  ASSERT_TRUE(relay.origin().starts_with("https://"));
  const std::string password = relay.addAccount("alice");
  Browser browser(relay.origin());
  ASSERT_EQ(browser.login("alice", password).status, 303u);
  const std::string setCookie = browser.postForm("/login", {{"username", "alice"}, {"password", password}})
                                    .raw.header("set-cookie")
                                    .data();
  EXPECT_NE(setCookie.find("Secure"), std::string::npos);
  Installation inst(relay.origin());
  EXPECT_EQ(inst.binding().json().at("gateway").as_string(), relay.origin());
  inst.pairWith(browser);
  EchoService echo(EchoService::Kind::tcpEcho);
  inst.startSlot(0, {.protocol = "tcp", .target = echo.port()});
  auto address = inst.address(0);
  ASSERT_TRUE(address) << inst.lastFailure(0);

  // A new certificate: connections made after SIGHUP see it, the control connection stays.
  const auto cert2 = files.path() / "cert2.pem";
  const auto key2 = files.path() / "key2.pem";
  makeCertificate(cert2, key2);
  // Certificate and key are both replaced before the signal, since a reload between the two copies
  // would find a pair that does not match.
  fs::copy_file(cert2, cert, fs::copy_options::overwrite_existing);
  fs::copy_file(key2, key, fs::copy_options::overwrite_existing);
  ::kill(relay.pid(), SIGHUP);
  // The signal is handled asynchronously, so this waits up to 100 x 20 ms = 2 s for the log line.
  for (int i = 0; i < 100 && relay.log().find("certificate reloaded") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ::setenv("SSL_CERT_FILE", cert2.c_str(), 1);
  EXPECT_EQ(inst.binding().status, 200u);
  // A zero wait accepts only an address the slot already holds, not one from a later reconnect.
  EXPECT_TRUE(inst.address(0, 0ms));
  // A broken file is refused and the previous certificate stays.
  std::ofstream(cert) << "not a certificate";
  ::kill(relay.pid(), SIGHUP);
  for (int i = 0; i < 100 && relay.log().find("keeping the previous certificate") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(relay.log().find("keeping the previous certificate"), std::string::npos);
  // SSL_CERT_FILE still names cert2.pem, which the broken write to cert.pem left intact, so it
  // matches the certificate the relay kept.
  EXPECT_EQ(inst.binding().status, 200u);
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace qv::relaytest
