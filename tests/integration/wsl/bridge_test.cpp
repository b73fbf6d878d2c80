// The loopback bridge end to end: the program's side in one network namespace, the bridge
// service with TCP and UDP echo targets in another, joined by a veth pair; socat stands in for
// the workload host's loopback forwarding, so that 127.0.0.1:18745 on the program's side reaches
// the service.
#include "wsl/bridge.hpp"
#include "integration/relay/relay_fixture.hpp"
#include "qv/agent_protocol.hpp"
#include "qv/crypto.hpp"
#include "qv/error.hpp"
#include "qv/process.hpp"
#include "store/database.hpp"
#include "support/temp_dir.hpp"

#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

namespace qv::testing {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

constexpr const char* kServiceAddress = "192.168.1.20";  // the service side of the pair
constexpr std::uint16_t kTcpPort = 32000;
constexpr std::uint16_t kUdpPort = 32001;
const std::string kBridgeScript = std::string(QV_SOURCE_DIR) + "/apps/local/install/udp_bridge.py";
const std::string kEchoScript = std::string(QV_SOURCE_DIR) + "/tests/integration/wsl/echo_targets.py";

// A reply and the port it came from.
struct Reply {
  std::string data;
  std::uint16_t from = 0;
};

void setReceiveLimit(const Fd& s, std::chrono::milliseconds limit) {
  timeval tv{static_cast<time_t>(limit.count() / 1000),
             static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool sendTo(const Fd& s, std::uint16_t port, std::string_view data) {
  const ip::udp::endpoint to(ip::address_v4::loopback(), port);
  return ::sendto(s.fd, data.data(), data.size(), 0, to.data(), static_cast<socklen_t>(to.size())) ==
         static_cast<ssize_t>(data.size());
}

std::optional<Reply> receive(const Fd& s) {
  std::string buf(70000, '\0');
  ip::udp::endpoint from;
  socklen_t length = sizeof(sockaddr_in);
  const auto n = ::recvfrom(s.fd, buf.data(), buf.size(), 0, from.data(), &length);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return Reply{buf, from.port()};
}

std::optional<Reply> exchange(const Fd& s, std::uint16_t port, std::string_view data) {
  if (!sendTo(s, port, data)) return std::nullopt;
  return receive(s);
}

// Whether something answers a TCP connect on 127.0.0.1:<port> in the calling thread's namespace.
bool listening(std::uint16_t port) {
  return tcpClient({ip::address_v4::loopback(), port}).fd >= 0;
}

// Runs a command inside a namespace until the test ends.
class Background {
 public:
  Background(const std::string& ns, std::vector<std::string> command,
             std::vector<std::pair<std::string, std::string>> env = {}) {
    process::Options o{.program = "ip", .env = std::move(env)};
    o.args = {"netns", "exec", ns};
    o.args.insert(o.args.end(), command.begin(), command.end());
    o.stdoutMode = process::Output::Discard;
    o.stderrMode = process::Output::Inherit;
    child_ = process::spawn(o);
  }
  ~Background() {
    child_.kill(9);
    child_.wait();
  }

 private:
  process::Child child_;
};

// Python starts slowly on a busy machine: allow it 20 seconds.
void waitUntil(const std::function<bool()>& ready, const std::string& what) {
  for (int i = 0; i < 400; ++i) {
    if (ready()) return;
    std::this_thread::sleep_for(50ms);
  }
  throw std::runtime_error(what + " did not start");
}

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() {
    std::filesystem::create_directories(creds_.path());
    std::ofstream(creds_.path() / "bridge.key") << agent_protocol::bridgeKey(credential_) << "\n";
    store::runSchema(data_.path());
    db_ = std::make_shared<store::Database>(data_.path());
    inNetns(net_.client(), [this] { io_.emplace(); });
  }
  ~BridgeTest() override {
    bridges_.reset();
    io_.reset();
  }

  // The service and its targets on the far side, the stand-in forwarding on this side.
  void startService(std::chrono::seconds flowIdle = 60s) {
    limits_.flowIdle = flowIdle;
    echo_.emplace(net_.server(), std::vector<std::string>{"python3", kEchoScript, std::to_string(kTcpPort),
                                                          std::to_string(kUdpPort)});
    forward_.emplace(net_.client(),
                     std::vector<std::string>{"socat", "-lf", "/dev/null",
                                              "TCP4-LISTEN:18745,bind=127.0.0.1,fork,reuseaddr,backlog=512",
                                              std::string("TCP4:") + kServiceAddress + ":18745"});
    inNetns(net_.server(), [] { waitUntil([] { return listening(kTcpPort); }, "the echo target"); });
    inNetns(net_.client(), [] { waitUntil([] { return listening(18745); }, "the forwarding"); });
    startBridgeService();
  }

  void startBridgeService() {
    service_.emplace(
        net_.server(), std::vector<std::string>{"python3", kBridgeScript},
        std::vector<std::pair<std::string, std::string>>{{"CREDENTIALS_DIRECTORY", creds_.path().string()},
                                                         {"QUORVELIN_BRIDGE_BIND", kServiceAddress}});
    inNetns(net_.client(), [] {
      waitUntil(
          [] {
            return tcpClient({ip::make_address(kServiceAddress), 18745}).fd >= 0;
          },
          "the bridge service");
    });
  }

  void setTransport(const std::string& mode) {
    auto c = store::openDatabase(data_.path());
    store::setSetting(c, "portTransport", mode);
  }

  void addProject(const std::string& id, std::vector<std::pair<std::uint16_t, std::string>> ports) {
    auto c = store::openDatabase(data_.path());
    c.run("INSERT OR IGNORE INTO users(id,name,hash,role) VALUES('u1','owner','x','owner')");
    c.run(
        "INSERT INTO projects(id,user,name,preset,spec,root,memory,storage,status) "
        "VALUES(?1,'u1',?1,'static',x'00','',256,1,'running')",
        id);
    for (const auto& [port, proto] : ports)
      c.run("INSERT INTO ports(port,project,internal,proto,http) VALUES(?1,?2,80,?3,0)", port, id, proto);
  }

  void deleteProject(const std::string& id) {
    auto c = store::openDatabase(data_.path());
    c.run("DELETE FROM projects WHERE id=?1", id);
  }

  void sync() {
    if (!bridges_) {
      bridges_ = std::make_shared<wsl::Bridges>(
          io_->io().get_executor(),
          wsl::BridgeOptions{.db = db_, .credential = credential_, .limits = limits_});
    }
    asio::co_spawn(io_->io(), bridges_->sync(), asio::use_future).get();
  }

  NetnsPair net_;
  TempDir data_, creds_;
  std::string credential_ = crypto::randomToken();
  std::shared_ptr<store::Database> db_;
  std::optional<IoThreads> io_;
  wsl::Limits limits_;
  std::shared_ptr<wsl::Bridges> bridges_;
  std::optional<Background> echo_, service_, forward_;
};

TEST_F(BridgeTest, StreamsAndDatagramFlowsCrossToTheWorkloadHost) {
  startService();
  setTransport("all");
  addProject("p1", {{kTcpPort, "tcp"}, {kUdpPort, "udp"}});
  sync();
  inNetns(net_.client(), [] {
    // a stream both ways, with each side's end passed on as a half-close
    const Fd tcp = tcpClient({ip::address_v4::loopback(), kTcpPort});
    ASSERT_GE(tcp.fd, 0);
    const std::string payload(300000, 'x');
    std::thread writer([&] {
      EXPECT_TRUE(sendAll(tcp, payload));
      ::shutdown(tcp.fd, SHUT_WR);
    });
    EXPECT_EQ(readToEnd(tcp), payload);
    writer.join();

    // two peers, two flows: each gets its own replies, from the port it sent to
    const Fd a = udpClient(), b = udpClient();
    const auto fromA = exchange(a, kUdpPort, "who?");
    const auto fromB = exchange(b, kUdpPort, "who?");
    ASSERT_TRUE(fromA && fromB);
    EXPECT_NE(fromA->data, fromB->data);  // the service's socket of each flow
    EXPECT_EQ(fromA->from, kUdpPort);
    const auto again = exchange(a, kUdpPort, "who?");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->data, fromA->data);  // the same flow carries the peer's later datagrams
    const auto hello = exchange(b, kUdpPort, "hello");
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->data, "hello");

    // the largest datagram IPv4 carries crosses as one, both ways
    std::string big(65507, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    const auto echoed = exchange(a, kUdpPort, big);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->data, big);
  });
}

TEST_F(BridgeTest, ThePeerBeyondTheLimitIsDroppedUntilAFlowEnds) {
  startService();
  setTransport("udp");
  addProject("p1", {{kUdpPort, "udp"}});
  sync();
  std::optional<Fd> late;
  inNetns(net_.client(), [&] {
    // 256 peers start their flows at once; the 257th comes while all of them live
    std::vector<Fd> peers;
    for (int i = 0; i < 256; ++i) {
      peers.push_back(udpClient());
      ASSERT_TRUE(sendTo(peers.back(), kUdpPort, "peer " + std::to_string(i)));
    }
    late.emplace(udpClient());
    ASSERT_TRUE(sendTo(*late, kUdpPort, "one too many"));
    for (int i = 0; i < 256; ++i) {
      const auto reply = receive(peers[static_cast<std::size_t>(i)]);
      ASSERT_TRUE(reply) << "peer " << i;
      EXPECT_EQ(reply->data, "peer " + std::to_string(i));
    }
    setReceiveLimit(*late, 1000ms);
    EXPECT_FALSE(receive(*late));  // dropped, not kept for later
  });
  // a restarted service ends every flow; the late peer is then served
  service_.reset();
  startBridgeService();
  inNetns(net_.client(), [&] {
    setReceiveLimit(*late, 5000ms);
    const auto reply = exchange(*late, kUdpPort, "now");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, "now");
  });
}

TEST_F(BridgeTest, AFlowEndsAfterItsPeersIdleLimit) {
  startService(2s);
  setTransport("udp");
  addProject("p1", {{kUdpPort, "udp"}});
  sync();
  inNetns(net_.client(), [] {
    // the echo names the service's socket of the flow: a new flow has a new one
    const Fd peer = udpClient();
    const auto first = exchange(peer, kUdpPort, "who?");
    const auto soon = exchange(peer, kUdpPort, "who?");
    ASSERT_TRUE(first && soon);
    EXPECT_EQ(first->data, soon->data);
    std::this_thread::sleep_for(3s);
    const auto later = exchange(peer, kUdpPort, "who?");
    ASSERT_TRUE(later);
    EXPECT_NE(later->data, first->data);
  });
}

TEST_F(BridgeTest, TransportModeDecidesWhichPortsAreBridged) {
  setTransport("udp");
  addProject("p1", {{kTcpPort, "tcp"}, {kUdpPort, "udp"}});
  sync();
  EXPECT_EQ(bridges_->ports(), std::vector<std::uint16_t>{kUdpPort});
  inNetns(net_.client(), [] { EXPECT_FALSE(listening(kTcpPort)); });

  setTransport("all");
  sync();
  EXPECT_EQ(bridges_->ports(), (std::vector<std::uint16_t>{kTcpPort, kUdpPort}));
  inNetns(net_.client(), [] { EXPECT_TRUE(listening(kTcpPort)); });

  // "none" leaves the bridges as they are, even for a deleted project
  setTransport("none");
  deleteProject("p1");
  sync();
  EXPECT_EQ(bridges_->ports(), (std::vector<std::uint16_t>{kTcpPort, kUdpPort}));

  // the next sync that sees the records gone stops them and frees the ports
  setTransport("udp");
  sync();
  EXPECT_TRUE(bridges_->ports().empty());
  inNetns(net_.client(), [] {
    EXPECT_FALSE(listening(kTcpPort));
    const ip::udp::endpoint at(ip::address_v4::loopback(), kUdpPort);
    for (int i = 0; i < 50; ++i) {  // the port's socket closes once its last flow has ended
      if (udpClient(at).fd >= 0) return;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "127.0.0.1:32001 stayed bound";
  });
}

TEST_F(BridgeTest, ABindingFailureEndsTheSyncAndKeepsEarlierPorts) {
  setTransport("udp");
  addProject("p1", {{kUdpPort, "udp"}, {32002, "udp"}, {32003, "udp"}});
  Fd holder;
  inNetns(net_.client(), [&] { holder = udpClient({ip::address_v4::loopback(), 32002}); });
  ASSERT_GE(holder.fd, 0);
  try {
    sync();
    ADD_FAILURE() << "the sync bound a port another program holds";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("Address already in use"), std::string::npos) << e.what();
  }
  EXPECT_EQ(bridges_->ports(), std::vector<std::uint16_t>{kUdpPort});
  // with the port free again the next sync completes the set
  holder.close();
  sync();
  EXPECT_EQ(bridges_->ports(), (std::vector<std::uint16_t>{kUdpPort, 32002, 32003}));
}

TEST_F(BridgeTest, AWrongKeyReachesNothing) {
  startService();
  setTransport("all");
  addProject("p1", {{kTcpPort, "tcp"}, {kUdpPort, "udp"}});
  credential_ = crypto::randomToken();  // not the one the service's key was made from
  sync();
  inNetns(net_.client(), [] {
    const Fd tcp = tcpClient({ip::address_v4::loopback(), kTcpPort});
    ASSERT_GE(tcp.fd, 0);
    sendAll(tcp, "hello");
    EXPECT_EQ(readToEnd(tcp), "");
    const Fd peer = udpClient();
    setReceiveLimit(peer, 1500ms);
    EXPECT_FALSE(exchange(peer, kUdpPort, "hello"));
  });
}

TEST_F(BridgeTest, WithoutTheServiceConnectionsCloseAndFlowsEnd) {
  setTransport("all");
  addProject("p1", {{kTcpPort, "tcp"}, {kUdpPort, "udp"}});
  sync();
  std::optional<Fd> peer;
  inNetns(net_.client(), [&] {
    const Fd tcp = tcpClient({ip::address_v4::loopback(), kTcpPort});
    ASSERT_GE(tcp.fd, 0);
    sendAll(tcp, "hello");
    EXPECT_EQ(readToEnd(tcp), "");
    peer.emplace(udpClient());
    setReceiveLimit(*peer, 1000ms);
    EXPECT_FALSE(exchange(*peer, kUdpPort, "lost"));
  });
  // the failed flow has ended: once the service runs, the same peer's next datagram gets through
  startService();
  inNetns(net_.client(), [&] {
    setReceiveLimit(*peer, 5000ms);
    const auto reply = exchange(*peer, kUdpPort, "again");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, "again");
  });
}

// The service on its own: openings it refuses get no reply at all.
TEST_F(BridgeTest, TheServiceClosesBadOpeningsWithoutAReply) {
  startService();
  const std::string key = agent_protocol::bridgeKey(credential_);
  const ip::tcp::endpoint service(ip::make_address(kServiceAddress), 18745);
  auto opening = [](const std::string& k, char mode, std::uint16_t port) {
    return wsl::openingMessage(k, static_cast<wsl::Mode>(mode), port);
  };
  std::string wrongKey = key;
  wrongKey[10] = wrongKey[10] == 'a' ? 'b' : 'a';
  const struct {
    std::string name, opening;
  } refused[] = {
      {"wrong key", opening(wrongKey, 'T', kTcpPort)},
      {"port below the range", opening(key, 'T', 31999)},
      {"port above the range", opening(key, 'T', 33000)},
      {"unknown mode", opening(key, 'X', kTcpPort)},
      {"short key", opening(key.substr(0, 63), 'T', kTcpPort) + std::string(1, '\0')},
  };
  inNetns(net_.client(), [&] {
    for (const auto& c : refused) {
      const Fd s = tcpClient(service);
      ASSERT_GE(s.fd, 0) << c.name;
      sendAll(s, c.opening + "payload");
      EXPECT_EQ(readToEnd(s), "") << c.name;
    }
    // an opening that never completes is closed after its 3 seconds
    const Fd slow = tcpClient(service);
    sendAll(slow, key.substr(0, 30));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(readToEnd(slow), "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4500ms);

    // the same opening with the right key is served
    const Fd good = tcpClient(service);
    sendAll(good, opening(key, 'T', kTcpPort) + "payload");
    ::shutdown(good.fd, SHUT_WR);
    EXPECT_EQ(readToEnd(good), "payload");

    // frames: one of the largest length, which no IPv4 datagram can carry and is dropped, does
    // not upset the frames after it
    const Fd flow = tcpClient(service);
    std::string frames = opening(key, 'U', kUdpPort);
    frames += std::string("\xff\xff", 2) + std::string(65535, 'z');
    frames += std::string("\x00\x05", 2) + "after";
    sendAll(flow, frames);
    EXPECT_EQ(readSome(flow, 7), std::string("\x00\x05", 2) + "after");
  });
}

// The development runtime's arrangement: the service listens beside the program and reaches the
// ports inside the engine's namespace, with no link or forwarding between the two.
TEST_F(BridgeTest, AServiceInTheProgramsNamespaceDeliversInsideTheEngines) {
  echo_.emplace(net_.server(), std::vector<std::string>{"python3", kEchoScript, std::to_string(kTcpPort),
                                                        std::to_string(kUdpPort)});
  inNetns(net_.server(), [] { waitUntil([] { return listening(kTcpPort); }, "the echo target"); });
  service_.emplace(net_.client(), std::vector<std::string>{"python3", kBridgeScript},
                   std::vector<std::pair<std::string, std::string>>{
                       {"CREDENTIALS_DIRECTORY", creds_.path().string()},
                       {"QUORVELIN_BRIDGE_NETNS", "/var/run/netns/" + net_.server()}});
  inNetns(net_.client(), [] { waitUntil([] { return listening(18745); }, "the bridge service"); });
  setTransport("all");
  addProject("p1", {{kTcpPort, "tcp"}, {kUdpPort, "udp"}});
  sync();
  inNetns(net_.client(), [] {
    const Fd tcp = tcpClient({ip::address_v4::loopback(), kTcpPort});
    ASSERT_GE(tcp.fd, 0);
    ASSERT_TRUE(sendAll(tcp, "across"));
    ::shutdown(tcp.fd, SHUT_WR);
    EXPECT_EQ(readToEnd(tcp), "across");
    const Fd peer = udpClient();
    const auto reply = exchange(peer, kUdpPort, "datagram");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, "datagram");
  });
}

}  // namespace
}  // namespace qv::testing
