/*
 * Runs pebble and its DNS server as child processes for the edge tests, and holds the helpers that
 * run a program or poll for a condition. The constructor makes a certificate for pebble's API,
 * writes its configuration, spawns both servers and then asks for the directory with curl until it
 * answers. up_ turns true only when that and the download of the issuing root succeed, so tests
 * check up() first. The destructor kills and reaps the children.
 */
#include "integration/edge/pebble.hpp"

#include "integration/edge/edge_support.hpp"
#include "integration/harness.hpp"
#include "integration/relay/relay_fixture.hpp"

#include <signal.h>

#include <thread>

namespace qv::edge::test {

// The first word is the program and the rest its arguments, so `words` must not be empty.
process::Result run(std::vector<std::string> words, Env env, const std::string& netns) {
  process::Options o{.program = words[0], .args = {words.begin() + 1, words.end()}, .env = std::move(env)};
  if (netns.empty()) return process::run(o);
  process::Result result;
  qv::testing::inNetns(netns, [&] { result = process::run(o); });
  return result;
}

// done() runs at least once, even with a zero limit, and once more after the deadline, so a
// condition met during the last sleep still counts. A slow done() can overrun the limit, which is
// checked only between calls.
bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return done();
}

namespace {

bool succeeds(const process::Result& r) {
  return r.exitCode == 0;
}

// pebble's own HTTPS certificate, for `address`, from a CA of the test's.
bool makeApiCertificate(const std::string& d, const std::string& address) {
  // Makes a CA, then a key with a signing request, then the signed certificate, stopping at the
  // first failure. writeFile returns nothing, so the comma expression supplies the `true` that
  // keeps the chain going. The address goes in as an IP subjectAltName because curl checks it
  // against the URL.
  return succeeds(run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                       "-nodes", "-days", "2", "-subj", "/CN=pebble api CA", "-keyout", d + "/api-ca.key",
                       "-out", d + "/api-ca.pem"})) &&
         succeeds(run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                       "-subj", "/CN=pebble", "-keyout", d + "/pebble.key", "-out", d + "/pebble.csr"})) &&
         (writeFile(d + "/san.ext", "subjectAltName=IP:" + address + "\nextendedKeyUsage=serverAuth\n"),
          true) &&
         succeeds(run({"openssl", "x509", "-req", "-in", d + "/pebble.csr", "-CA", d + "/api-ca.pem",
                       "-CAkey", d + "/api-ca.key", "-CAcreateserial", "-days", "2", "-extfile",
                       d + "/san.ext", "-out", d + "/pebble.pem"}));
}

}  // namespace

Pebble::Pebble(PebbleSetup setup) : setup_(std::move(setup)) {
  const std::string d = dir_.path().string(), at = setup_.address;
  if (!makeApiCertificate(d, at)) return;
  using qv::test::freePort;
  const auto dns = freePort(), dnsManagement = freePort(), management = freePort();
  acme_ = freePort();
  writeFile(dir_.path() / "pebble.json",
            "{\"pebble\": {\"listenAddress\": \"" + at + ":" + std::to_string(acme_) +
                "\", \"managementListenAddress\": \"" + at + ":" + std::to_string(management) +
                "\", \"certificate\": \"" + d + "/pebble.pem\", \"privateKey\": \"" + d +
                "/pebble.key\", \"httpPort\": " + std::to_string(freePort()) +
                ", \"tlsPort\": " + std::to_string(setup_.validationPort) +
                ", \"ocspResponderURL\": \"\", \"externalAccountBindingRequired\": false}}");
  // The -dns01 address is the one pebble gets as -dnsserver, so the names it validates resolve to
  // setup_.answer.
  spawn({"pebble-challtestsrv", "-defaultIPv4", setup_.answer, "-defaultIPv6", "", "-dns01",
         at + ":" + std::to_string(dns), "-http01", "", "-https01", "", "-tlsalpn01", "", "-management",
         at + ":" + std::to_string(dnsManagement)},
        {}, "challtestsrv.log");
  // The two variables turn off pebble's random wait before validation and its deliberate rejection
  // of good nonces, which would make the tests slower and less predictable.
  spawn({"pebble", "-config", d + "/pebble.json", "-dnsserver", at + ":" + std::to_string(dns)},
        {{"PEBBLE_VA_NOSLEEP", "1"}, {"PEBBLE_WFE_NONCEREJECT", "0"}}, "pebble.log");
  // curl runs in pebble's namespace, where its address is reachable, and -f turns an HTTP error
  // into a failing exit code.
  const auto curl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"curl", "-fsS", "--max-time", "5", "--cacert", d + "/api-ca.pem"});
    return succeeds(run(std::move(args), {}, setup_.netns));
  };
  up_ = within(std::chrono::seconds(15), [&] { return curl({directory()}); }) &&
        curl({"-o", root().string(), "https://" + at + ":" + std::to_string(management) + "/roots/0"});
  // A client needs both: the API CA to talk to the directory, and the issuing root to verify the
  // certificates it gets.
  writeFile(trust(), readAll(dir_.path() / "api-ca.pem") + readAll(root()));
}

Pebble::~Pebble() {
  for (auto& child : children_) {
    // SIGKILL cannot be ignored, so the wait that reaps the child does not hang on a server that
    // refuses to end.
    child.kill(SIGKILL);
    child.wait();
  }
}

std::string Pebble::directory() const {
  return "https://" + setup_.address + ":" + std::to_string(acme_) + "/dir";
}
std::filesystem::path Pebble::root() const {
  return dir_.path() / "root.pem";
}
std::filesystem::path Pebble::trust() const {
  return dir_.path() / "trust.pem";
}
std::string Pebble::log() const {
  return readAll(dir_.path() / "pebble.log");
}

void Pebble::spawn(std::vector<std::string> words, Env env, const char* log) {
  process::Options o{.program = words[0], .args = {words.begin() + 1, words.end()}, .env = std::move(env)};
  o.stdoutMode = o.stderrMode = process::Output::AppendToFile;
  o.stdoutFile = o.stderrFile = dir_.path() / log;
  if (setup_.netns.empty()) {
    children_.push_back(process::spawn(o));
  } else {
    // The spawn happens inside the callable so that the child inherits the namespace.
    qv::testing::inNetns(setup_.netns, [&] { children_.push_back(process::spawn(o)); });
  }
}

}  // namespace qv::edge::test
