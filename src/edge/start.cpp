#include "addr/addr.hpp"
#include "edge/build_settings.hpp"
#include "edge/caddy_edge.hpp"
#include "edge/install.hpp"
#include "platform/platform.hpp"
#include "qv/error.hpp"
#include "qv/http_client.hpp"
#include "qv/process.hpp"
#include "qv/text.hpp"

#include <boost/asio/ip/address.hpp>

#include <fstream>
#include <thread>

namespace qv::edge {

namespace fs = std::filesystem;

namespace {

class CaddyWorker final : public Handle {
 public:
  CaddyWorker(process::Child child, process::Input input)
      : child_(std::move(child)), input_(std::move(input)) {}
  ~CaddyWorker() override {
    // An edge dropped without a stop: its input ends, so it ends Caddy and then itself; a
    // thread of its own reaps it.
    input_.close();
    if (!child_.finished()) std::thread([child = std::move(child_)]() mutable { child.wait(); }).detach();
  }

  bool hasExited() override { return child_.finished(); }

  awaitable<void> stop() override {
    input_.close();
    for (int i = 0; i < 100 && !child_.finished(); ++i) co_await sleepFor(std::chrono::milliseconds(50));
    // A worker that outlives its 5 seconds is ended, so that no edge is left listening.
    if (!child_.finished()) {
      child_.kill(9);
      auto reap = [this] { child_.wait(); };
      co_await offload(reap);
    }
  }

 private:
  process::Child child_;
  process::Input input_;
};

void writeConfig(const fs::path& tls, const std::string& text) {
  const fs::path file = tls / "caddy.json";
  const fs::path part = tls / "caddy.json.part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw Error::fromErrno(errno);
  }
  std::error_code ec;
  fs::rename(part, file, ec);
  if (ec) throw Error::fromSystem(ec);
}

std::unique_ptr<Handle> spawnWorker(const StartRequest& request, const fs::path& program) {
  process::Options worker;
  worker.program = text::pathUtf8(program.empty() ? platform::currentExecutable() : program);
  worker.args = {"--https-worker", "--data-dir", text::pathUtf8(request.dataDir)};
  worker.stdoutMode = process::Output::Discard;
  worker.stderrMode = process::Output::Discard;
  auto [child, input] = process::spawnWithInput(worker);
  return std::make_unique<CaddyWorker>(std::move(child), std::move(input));
}

bool isIpAddress(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

std::string acmeDirectory() {
  if (auto test = testSetting("QUORVELIN_TEST_ACME_DIRECTORY")) return *test;
  return "https://acme-v02.api.letsencrypt.org/directory";
}

awaitable<std::unique_ptr<Handle>> startCaddyEdge(StartRequest request, http::HttpClient& client,
                                                  fs::path workerProgram) {
  if (!addr::isPublicHostName(request.hostName)) throw Error(std::string(kBadHostName));
  // The Debian-built runtime's ACME client cannot ask for the short-lived profile that IP
  // address certificates need; refused here rather than by the CA after Caddy has started.
  if (!build::kAcmeProfiles && isIpAddress(request.hostName)) throw Error(std::string(kNoIpCertificates));
  const fs::path tls = request.dataDir / "tls";
  std::error_code ec;
  fs::create_directories(tls, ec);
  if (ec) throw Error::fromSystem(ec);  // the user sees the system's reason
  co_await installRuntime(client, request.dataDir);
  ConfigInput config{.hostName = request.hostName,
                     .sources = request.sources,
                     .tlsDir = fs::absolute(tls),
                     .dashboardPort = request.dashboardPort,
                     .edgeKey = request.edgeKey,
                     .acmeDirectory = acmeDirectory()};
  if (auto roots = testSetting("QUORVELIN_TEST_TRUST_ROOTS"))
    config.trustedRoots = text::pathFromUtf8(*roots);
  writeConfig(tls, caddyConfig(config));
  std::unique_ptr<Handle> worker = spawnWorker(request, workerProgram);
  co_await sleepFor(std::chrono::milliseconds(250));
  if (worker->hasExited()) throw Error(std::string(kStartFailed));
  co_return worker;
}

}  // namespace qv::edge
