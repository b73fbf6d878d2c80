// Route synchronisation into the real edge proxy (the Caddy the Linux edition carries): through
// its admin socket, through a one-shot container that reaches that socket on a volume, and
// through its admin URL.
#include "integration/broker/broker_process.hpp"
#include "qv/process.hpp"
#include "support/agent_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

namespace qv::test {
namespace {

namespace json = boost::json;
using boost::beast::http::verb;

const std::string kImage = "qv-fixture/node-helper:1";  // busybox with curl
const std::string kRoutes = "/id/quorvelin-projects/handle/0/routes";
const std::string kVolume = "qv-test-caddy-admin";

// One Caddy with an empty "quorvelin-projects" subroute on a loopback listener; its admin
// interface on `admin` ("unix/<path>" or "127.0.0.1:<port>").
class Caddy {
 public:
  Caddy(const fs::path& dir, std::string adminAt) : dir_(dir), admin_(std::move(adminAt)), port_(freePort()) {
    fs::create_directories(dir_);
    ProgramRun unpack = runTool({"tar", "-xzf", QV_CADDY_ARCHIVE_FILE, "-C", dir_.string(), "caddy"});
    if (unpack.code != 0) throw std::runtime_error("the carried Caddy did not unpack: " + unpack.err);
    json::object subroute{
        {"@id", "quorvelin-projects"},
        {"handle", json::array{json::object{{"handler", "subroute"}, {"routes", json::array{}}}}}};
    json::object server{{"listen", json::array{"127.0.0.1:" + std::to_string(port_)}},
                        {"automatic_https", {{"disable", true}}},
                        {"routes", json::array{subroute}}};
    json::object config{{"admin", {{"listen", admin_}, {"config", {{"persist", false}}}}},
                        {"apps", {{"http", {{"servers", {{"edge", server}}}}}}}};
    std::ofstream(dir_ / "caddy.json") << json::serialize(config);
    process::Options options{.program = (dir_ / "caddy").string(),
                             .args = {"run", "--config", (dir_ / "caddy.json").string()}};
    options.env = {{"HOME", dir_.string()},
                   {"XDG_DATA_HOME", (dir_ / "data").string()},
                   {"XDG_CONFIG_HOME", (dir_ / "config").string()}};
    options.stdoutMode = options.stderrMode = process::Output::AppendToFile;
    options.stdoutFile = options.stderrFile = dir_ / "caddy.log";
    pid_ = process::spawn(options).pid();
    for (int i = 0; i < 600; ++i) {
      try {
        if (admin(verb::get, "/config/").status == 200) return;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("Caddy did not start: " + readFile(dir_ / "caddy.log"));
  }
  ~Caddy() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

  Reply admin(verb method, const std::string& target) const {
    if (admin_.starts_with("unix/")) return unixCall(admin_.substr(5), method, target, {}, {{"Host", ""}});
    return request(std::uint16_t(std::stoi(admin_.substr(admin_.rfind(':') + 1))), method, target);
  }
  json::value routes() const { return admin(verb::get, kRoutes).json(); }
  // The status the edge answers for `host`: a route's upstream here is never reachable (502),
  // while a host no route matches falls through to Caddy's empty 200.
  unsigned statusFor(const std::string& host) const {
    return request(port_, verb::get, "/", {}, {{"Host", host}}).status;
  }
  std::string log() const { return readFile(dir_ / "caddy.log"); }

 private:
  fs::path dir_;
  std::string admin_;
  std::uint16_t port_;
  int pid_ = -1;
};

json::value proxyRoute(const std::string& host, const std::string& dial, const std::string& tls = {}) {
  json::object proxy{{"handler", "reverse_proxy"}, {"upstreams", json::array{json::object{{"dial", dial}}}}};
  if (!tls.empty()) proxy["transport"] = {{"protocol", "http"}, {"tls", {{"server_name", tls}}}};
  return json::object{{"match", json::array{json::object{{"host", json::array{host}}}}},
                      {"handle", json::array{proxy}}};
}

void removeVolume() {
  unixCall(engineSocket(), verb::delete_, "/volumes/" + kVolume + "?force=1");
}

TEST(RouteSync, ThroughTheAdminSocketAndAVolumeContainer) {
  TempDir dir;
  fs::create_directories(dir.path() / "admin");
  Caddy caddy(dir.path() / "caddy", "unix/" + (dir.path() / "admin" / "admin.sock").string());
  std::string socket = (dir.path() / "admin" / "admin.sock").string();
  BrokerProcess broker({{"CADDY_ADMIN_SOCKET", socket}, {"NODES_PUBLIC_SUFFIX", "nodes.test"}});
  // The agent of a hosted node hands its routes to the broker.
  AgentProcess agent({{"DOCKER_SOCKET", broker.socket()}, {"NODE_CONTROL_SOCKET", broker.socket()}});
  agent.start();
  auto synced = agent.post("/domains/sync", R"({"routes":[
      {"hostname":"app.example.test","target":"qv-i37route","port":8080},
      {"hostname":"hop.example.test","target":"n1.nodes.test","port":443,"upstreamTls":"n1.nodes.test"}]})");
  ASSERT_EQ(synced.status, 200u) << synced.body << broker.log();
  EXPECT_EQ(synced.json(), json::parse(R"({"ok":true,"routes":2})"));
  EXPECT_EQ(caddy.routes(),
            (json::array{proxyRoute("app.example.test", "qv-i37route:8080"),
                         proxyRoute("hop.example.test", "n1.nodes.test:443", "n1.nodes.test")}));
  EXPECT_EQ(caddy.statusFor("app.example.test"), 502u);
  EXPECT_EQ(caddy.statusFor("other.example.test"), 200u);
  // A refused route changes nothing.
  EXPECT_EQ(broker
                .call(verb::post, "/control/domains",
                      R"({"routes":[{"hostname":"x.test","target":"169.254.169.254","port":80}]})")
                .status,
            403u);
  EXPECT_EQ(caddy.routes().as_array().size(), 2u);

  // The socket on a volume only a container reaches: the list is replaced through a one-shot one.
  removeVolume();
  json::object volume{
      {"Name", kVolume},
      {"DriverOpts", {{"type", "none"}, {"o", "bind"}, {"device", (dir.path() / "admin").string()}}}};
  ASSERT_EQ(unixCall(engineSocket(), verb::post, "/volumes/create", json::serialize(volume)).status, 201u);
  {
    BrokerProcess local({{"CADDY_ADMIN_DOCKER_VOLUME", kVolume}, {"HELPER_IMAGE", kImage}});
    Reply replaced =
        local.call(verb::post, "/control/domains",
                   R"({"routes":[{"hostname":"files.example.test","target":"qv-i37files","port":80}]})");
    EXPECT_EQ(replaced.status, 200u) << replaced.body << local.log();
    EXPECT_EQ(caddy.routes(), json::array{proxyRoute("files.example.test", "qv-i37files:80")}) << caddy.log();
    EXPECT_EQ(caddy.statusFor("app.example.test"), 200u);
  }
  Reply helpers = unixCall(
      engineSocket(), verb::get,
      "/containers/json?all=1&filters=%7B%22label%22%3A%5B%22quorvelin.role%3Dcaddy-routes%22%5D%7D");
  EXPECT_EQ(helpers.body, "[]\n") << "a helper container was left behind";
  removeVolume();

  // Caddy's refusal on its socket is reported with its status.
  AgentProcess direct({{"DOCKER_SOCKET", engineSocket()}, {"CADDY_ADMIN_SOCKET", socket}});
  direct.start();
  ASSERT_EQ(caddy.admin(verb::delete_, "/id/quorvelin-projects").status, 200u);
  auto refused = direct.post("/domains/sync", R"({"routes":[]})");
  EXPECT_EQ(refused.status, 502u);
  EXPECT_EQ(refused.error(), "Caddy sync failed (404)");
}

void removeEdge() {
  unixCall(engineSocket(), verb::delete_, "/containers/qv-test-edge?force=1");
  unixCall(engineSocket(), verb::delete_, "/networks/qv-net-i37url");
}

TEST(RouteSync, AnAgentWithoutNodeControllerUsesTheAdminUrl) {
  TempDir dir;
  std::string admin = "127.0.0.1:" + std::to_string(freePort());
  Caddy caddy(dir.path() / "caddy", admin);
  removeEdge();
  ASSERT_EQ(unixCall(engineSocket(), verb::post, "/containers/create?name=qv-test-edge",
                     R"({"Image":"busybox:stable","Cmd":["sleep","600"]})")
                .status,
            201u);
  AgentProcess agent({{"DOCKER_SOCKET", engineSocket()},
                      {"CADDY_ADMIN_URL", "http://" + admin},
                      {"CADDY_CONTAINER", "qv-test-edge"}});
  agent.start();
  // Made after the agent's start, which joins the edge to the networks there are then; a route
  // to a project without a network holds back none of the others.
  ASSERT_EQ(unixCall(engineSocket(), verb::post, "/networks/create", R"({"Name":"qv-net-i37url"})").status,
            201u);
  auto synced = agent.post("/domains/sync",
                           R"({"routes":[{"hostname":"app.example.test","target":"qv-i37url","port":3000},
      {"hostname":"gone.example.test","target":"qv-i37gone","port":80}]})");
  ASSERT_EQ(synced.status, 200u) << synced.body;
  EXPECT_EQ(synced.json(), json::parse(R"({"ok":true,"routes":2})"));
  EXPECT_EQ(caddy.routes(), (json::array{proxyRoute("app.example.test", "qv-i37url:3000"),
                                         proxyRoute("gone.example.test", "qv-i37gone:80")}));
  json::value edge = unixCall(engineSocket(), verb::get, "/containers/qv-test-edge/json").json();
  EXPECT_TRUE(edge.at("NetworkSettings").at("Networks").as_object().contains("qv-net-i37url")) << edge;
  removeEdge();

  auto invalid = agent.post("/domains/sync", R"({"routes":[{"hostname":"","target":"qv-x","port":80}]})");
  EXPECT_EQ(invalid.status, 400u);
  // Without its subroute Caddy refuses the update; the agent passes on what Caddy said.
  ASSERT_EQ(caddy.admin(verb::delete_, "/id/quorvelin-projects").status, 200u);
  auto refused = agent.post("/domains/sync", R"({"routes":[]})");
  EXPECT_EQ(refused.status, 502u) << refused.body;
  EXPECT_TRUE(refused.error().starts_with("caddy sync failed (404): ")) << refused.body;
}

TEST(RouteSync, AnAdminSocketThatNeverAnswersTimesOut) {
  TempDir dir;
  boost::asio::io_context io;
  std::string path = (dir.path() / "admin.sock").string();
  // Listening, never accepting: the connection is made and the request sent, but no reply comes.
  boost::asio::local::stream_protocol::acceptor silent(io,
                                                       boost::asio::local::stream_protocol::endpoint(path));
  AgentProcess agent({{"DOCKER_SOCKET", engineSocket()}, {"CADDY_ADMIN_SOCKET", path}});
  agent.start();
  auto reply = agent.post("/domains/sync", R"({"routes":[]})");
  EXPECT_EQ(reply.status, 504u) << reply.body;
  EXPECT_EQ(reply.error(), "Caddy request timed out");
}

}  // namespace
}  // namespace qv::test
