// The engine broker against the test engine: what it lets through works, and what it refuses
// leaves nothing behind on the engine.
#include "integration/broker/broker_process.hpp"
#include "qv/http_stream.hpp"
#include "qv/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace qv::broker {
namespace {

namespace json = boost::json;
namespace bhttp = boost::beast::http;

using test::engineSocket;
using test::Reply;

// Sends one request over a Unix socket and returns the finished reply; broker() and engine() below
// both go through here. A body that is present gets a JSON Content-Type whatever it holds, so the
// malformed "{" of the attack table is still announced as JSON. With no body the header is left
// out.
Reply call(const std::string& socket, bhttp::verb method, std::string target,
           std::optional<std::string> body = {},
           std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::StreamRequest request;
  request.method = method;
  request.target = std::move(target);
  request.headers = std::move(headers);
  if (body) request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  return test::streamCall(socket, std::move(request));
}

// A create body of `pieces` chunks of `size` bytes each, the first opening a valid body.
class Pieces : public ByteSource {
 public:
  Pieces(int pieces, std::size_t size) : left_(pieces), size_(size) {}
  awaitable<std::optional<std::string>> read() override {
    // The opening text counts as one of the pieces: with left_ at 64, one read gives the opening
    // and 63 give filler. The counter keeps falling after the end, so a further read reports the
    // end again.
    if (left_-- <= 0) co_return std::nullopt;
    if (!started_) {
      started_ = true;
      // This leaves the JSON inside an unfinished string. The filler carries that string on and
      // nothing closes it, so the body is not complete JSON at any length.
      co_return std::string(R"({"Image":"busybox:stable","Env":[")");
    }
    co_return std::string(size_, 'x');
  }

 private:
  int left_;
  std::size_t size_;
  bool started_ = false;
};

Reply chunkedCall(const std::string& socket, std::string target, int pieces, std::size_t size) {
  // The request holds a plain pointer to this local, so the source has to outlive the whole
  // exchange. streamCall hands back the reply by value before the frame ends.
  Pieces source(pieces, size);
  http::StreamRequest request;
  request.method = bhttp::verb::post;
  request.target = std::move(target);
  request.upload = &source;
  return test::streamCall(socket, std::move(request));
}

// Sends `head` alone and reads what comes back until the broker closes.
std::string rawExchange(const std::string& socket, const std::string& head) {
  asio::io_context io;
  asio::local::stream_protocol::socket s(io);
  s.connect(asio::local::stream_protocol::endpoint(socket));
  asio::write(s, asio::buffer(head));
  std::string out;
  boost::system::error_code ec;
  // With no completion condition this reads until an error, and the peer's close is the normal
  // one. Passing `ec` keeps that end of file from throwing, and what arrived before it is already
  // in `out`. There is no time limit: a broker that kept the connection open would block the test
  // here.
  asio::read(s, asio::dynamic_buffer(out), ec);
  return out;
}

// Starts an exec with a protocol upgrade, sends `input` and gathers the answer in `out`, which
// must outlive the coroutine. The strings are taken by value so that they live in the coroutine's
// frame across its suspensions. The result begins with the status and a space; a refusal leaves
// just that, such as "403 ".
awaitable<int> echoInto(std::string socket, std::string exec, std::string input, std::string* out) {
  http::StreamRequest request;
  request.method = bhttp::verb::post;
  request.target = "/exec/" + exec + "/start";
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = R"({"Detach":false,"Tty":false})";
  request.upgrade = "tcp";
  http::StreamOptions options;  // a named object: GCC 12 frees a temporary in a co_await twice
  auto conn = co_await http::openStream(socket, std::move(request), options);
  *out = std::to_string(conn->status()) + " ";
  if (!conn->upgraded()) co_return 0;
  co_await conn->write(std::move(input));
  // Closes the sending half alone, so the echo can still be read below. Without it cat would wait
  // for more input and the read loop would not end.
  conn->shutdownSend();  // cat ends at the end of its input
  while (auto piece = co_await conn->readSome()) *out += *piece;
  co_return 0;
}

// The status and everything the exec sent back for `input`.
std::string joinedEcho(const std::string& socket, std::string exec, std::string input) {
  std::string out;
  // The coroutine writes through a pointer to the local `out`, which is read after run() has
  // returned. The lambda moves its strings away, so it is good for a single call.
  test::testRuntime().run([&] { return echoInto(socket, std::move(exec), std::move(input), &out); });
  return out;
}

// One broker process serves the whole suite, so its directory, socket path and process id are
// static. Tests reach it through broker(), and use engine() to go around it, both to prepare
// objects the broker would refuse and to see what really exists. A check made through the broker
// alone could not tell a hidden object from an absent one.
class Broker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new qv::testing::TempDir();
    socket_ = (dir_->path() / "control.sock").string();
    process::Options options{.program = QV_AGENT_BINARY, .args = {"broker"}};
    options.env = {
        {"DOCKER_SOCKET", engineSocket()},  {"BROKER_SOCKET", socket_},
        {"PUBLIC_BIND_IP", "127.0.0.1"},    {"CONTAINER_STORAGE_SIZE", "none"},
        {"HELPER_IMAGE", "busybox:stable"}, {"WORKLOAD_STORAGE_ROOT", (dir_->path() / "storage").string()}};
    options.stdoutMode = options.stderrMode = process::Output::AppendToFile;
    // Both streams append to one file, so neither overwrites the other and brokerLog() can show
    // them together in a failure message.
    options.stdoutFile = options.stderrFile = dir_->path() / "broker.log";
    pid_ = process::spawn(options).pid();
    // As patient as the shared broker fixture: a busy machine may take long to start it.
    for (int i = 0; i < 600 && !std::filesystem::exists(socket_); ++i) {
      int status = 0;
      // WNOHANG makes waitpid return 0 while the broker runs and its pid once it has exited. A
      // broker that dies at start is thus reported at once, not after the full 600 waits of 50 ms,
      // which is 30 seconds.
      ASSERT_NE(::waitpid(pid_, &status, WNOHANG), pid_) << "the broker exited at start:\n" << brokerLog();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(std::filesystem::exists(socket_)) << "the broker did not listen:\n" << brokerLog();
    // The pull goes through the broker, so it also shows that the broker reaches the engine. The
    // containers made by the tests use this image.
    Reply pull = call(socket_, bhttp::verb::post, "/images/create?fromImage=busybox&tag=stable");
    ASSERT_EQ(pull.status, 200u) << pull.body;
    removeNetwork();  // the engine allows two networks of one name; an interrupted run may leave one
    engine(bhttp::verb::post, "/networks/create", R"({"Name":"qv-net-i37t","Driver":"bridge"})");
    engine(bhttp::verb::post, "/volumes/create", R"({"Name":"qv-vol-i37t"})");
  }
  static void TearDownTestSuite() {
    // Containers go first, because the engine does not remove a network or volume that a container
    // still uses. The replies are ignored: which of these names exist depends on the tests that
    // ran and on how they ended.
    for (std::string name : {"qv-i37t", "qv-i37demo", "qv-i37other", "qv-i37attack"})
      engine(bhttp::verb::delete_, "/containers/" + name + "?force=1");
    removeNetwork();
    engine(bhttp::verb::delete_, "/volumes/qv-vol-i37t");
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // SIGTERM must lead to an orderly exit with code 0. If the signal itself killed the broker,
    // WIFEXITED would be false and the check would fail.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << brokerLog();
    // Comes last because the log quoted by the check above lies in this directory.
    delete dir_;
  }

  static std::string brokerLog() {
    std::ifstream log(dir_->path() / "broker.log");
    return std::string(std::istreambuf_iterator<char>(log), {});
  }
  // By identifier: a name that several networks share is ambiguous to the engine.
  static void removeNetwork() {
    json::value networks = engine(bhttp::verb::get, "/networks").json();
    for (const auto& network : networks.as_array()) {
      if (network.at("Name") == "qv-net-i37t")
        engine(bhttp::verb::delete_, "/networks/" + std::string(network.at("Id").as_string()));
    }
  }
  static Reply engine(bhttp::verb method, std::string target, std::optional<std::string> body = {}) {
    return call(engineSocket(), method, std::move(target), std::move(body));
  }
  static Reply broker(bhttp::verb method, std::string target, std::optional<std::string> body = {},
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    return call(socket_, method, std::move(target), std::move(body), std::move(headers));
  }
  // Asks the engine directly. Any status other than 200 counts as absent.
  static bool engineHas(const std::string& name) {
    return engine(bhttp::verb::get, "/containers/" + name + "/json").status == 200;
  }

  static inline qv::testing::TempDir* dir_ = nullptr;
  static inline std::string socket_;
  static inline int pid_ = -1;
};

// Pastes `host` in as it stands, without escaping, so it must be the text of a JSON value.
// withHost("{}") gives the plain body with no special host settings.
std::string withHost(std::string host) {
  return R"({"Image":"busybox:stable","Cmd":["sleep","30"],"HostConfig":)" + host + "}";
}

TEST_F(Broker, AttackTableIsRefusedAndCreatesNothing) {
  struct Row {
    std::string name, body;
  } rows[] = {
      {"network host", withHost(R"({"NetworkMode":"host"})")},
      {"privileged", withHost(R"({"Privileged":true})")},
      {"binds", withHost(R"({"Binds":["/:/host"]})")},
      {"bind mount", withHost(R"({"Mounts":[{"Type":"bind","Source":"/","Target":"/host"}]})")},
      {"foreign volume", withHost(R"({"Mounts":[{"Type":"volume","Source":"data","Target":"/d"}]})")},
      {"cap add", withHost(R"({"CapAdd":["SYS_ADMIN"]})")},
      {"devices", withHost(R"({"Devices":[{"PathOnHost":"/dev/kmsg","PathInContainer":"/dev/kmsg"}]})")},
      {"pid host", withHost(R"({"PidMode":"host"})")},
      {"userns host", withHost(R"({"UsernsMode":"host"})")},
      {"security opt", withHost(R"({"SecurityOpt":["apparmor=unconfined"]})")},
      {"sysctls", withHost(R"({"Sysctls":{"net.ipv4.ip_forward":"1"}})")},
      {"extra hosts", withHost(R"({"ExtraHosts":["h:host-gateway"]})")},
      {"port to another address",
       withHost(R"({"PortBindings":{"80/tcp":[{"HostIp":"0.0.0.0","HostPort":"30080"}]}})")},
      {"port outside the range",
       withHost(R"({"PortBindings":{"80/tcp":[{"HostIp":"127.0.0.1","HostPort":"8080"}]}})")},
      {"tmpfs", withHost(R"({"Tmpfs":{"/tmp":"rw,exec"}})")},
      {"dot-dot target",
       withHost(R"({"Mounts":[{"Type":"volume","Source":"qv-vol-i37t","Target":"/a/../etc"}]})")},
      {"unknown key", R"({"Image":"busybox:stable","User":"root"})"},
      {"duplicate keys", R"({"Image":"busybox:stable","HostConfig":{"Privileged":false,"Privileged":true}})"},
      {"not JSON", "{"},
      {"long image", R"({"Image":")" + std::string(513, 'a') + R"("})"},
  };
  for (const auto& row : rows) {
    Reply reply = broker(bhttp::verb::post, "/v1.43/containers/create?name=qv-i37attack", row.body);
    EXPECT_EQ(reply.status, 403u) << row.name << ": " << reply.body;
    EXPECT_FALSE(engineHas("qv-i37attack")) << row.name;
  }
  // The reverse case: a body with nothing objectionable in its host settings, but a name without
  // the "qv-" prefix.
  Reply unmanaged = broker(bhttp::verb::post, "/containers/create?name=quorvelin-web-1", withHost("{}"));
  EXPECT_EQ(unmanaged.status, 403u);
  EXPECT_FALSE(engineHas("quorvelin-web-1"));
}

TEST_F(Broker, RequestsOutsideTheTableAreRefused) {
  // In declaration order qv-i37demo does not exist yet. A missing container is answered with 404
  // elsewhere in this suite, so the 403 here speaks about the request itself, not about a failed
  // lookup.
  for (auto [method, target] : std::vector<std::pair<bhttp::verb, std::string>>{
           {bhttp::verb::post, "/build"},
           {bhttp::verb::get, "/images/json"},
           {bhttp::verb::get, "/secrets"},
           {bhttp::verb::get, "/plugins"},
           {bhttp::verb::post, "/containers/qv-i37demo/attach?stream=1"},
           {bhttp::verb::get, "/containers/qv-i37demo/archive?path=/" + std::string(4096, 'a')},
       }) {
    EXPECT_EQ(broker(method, target).status, 403u) << target;
  }
  Reply info = broker(bhttp::verb::get, "/v1.41/info");
  ASSERT_EQ(info.status, 200u);
  // The engine's own answer has many more fields, so a count of five shows that the broker passes
  // on a selection and not the whole reply.
  EXPECT_EQ(info.json().as_object().size(), 5u) << info.body;
  EXPECT_TRUE(info.json().as_object().contains("NCPU"));
}

TEST_F(Broker, ManagedContainersOnly) {
  // Both containers are made on the engine directly, and both have the prefix and a project label.
  // They differ in whether the label fits the name: "i37demo" matches qv-i37demo, while "someone"
  // does not match qv-i37other. Prefix and label alone are therefore not enough to count as
  // managed.
  engine(bhttp::verb::post, "/containers/create?name=qv-i37demo",
         R"({"Image":"busybox:stable","Cmd":["sleep","30"],"Labels":{"quorvelin.project":"i37demo"}})");
  engine(bhttp::verb::post, "/containers/create?name=qv-i37other",
         R"({"Image":"busybox:stable","Cmd":["sleep","30"],"Labels":{"quorvelin.project":"someone"}})");
  EXPECT_EQ(broker(bhttp::verb::get, "/containers/qv-i37demo/json").status, 200u);
  EXPECT_EQ(broker(bhttp::verb::get, "/containers/qv-i37other/json").status, 403u);
  EXPECT_EQ(broker(bhttp::verb::post, "/containers/qv-i37other/start").status, 403u);
  EXPECT_EQ(broker(bhttp::verb::get, "/containers/qv-i37missing/json").status, 404u);
  // The text is compared whole, since the engine words its own message for a missing container
  // differently.
  EXPECT_EQ(broker(bhttp::verb::get, "/containers/qv-i37missing/json").body,
            R"({"message":"Workload resource not found"})");

  Reply list = broker(bhttp::verb::get, "/containers/json?all=1");
  ASSERT_EQ(list.status, 200u) << list.body;
  std::string names = list.body;
  // Without this check an empty list would satisfy the next one too.
  EXPECT_NE(names.find("/qv-i37demo"), std::string::npos);
  EXPECT_EQ(names.find("/qv-i37other"), std::string::npos);

  // An exec on an unmanaged container is refused even though its identifier is well formed.
  ASSERT_EQ(engine(bhttp::verb::post, "/containers/qv-i37other/start").status, 204u);
  // Made on the engine directly, so the identifier belongs to a real exec. The exec paths below
  // hold just that identifier, with no container name to judge by.
  Reply exec = engine(bhttp::verb::post, "/containers/qv-i37other/exec", R"({"Cmd":["true"]})");
  ASSERT_EQ(exec.status, 201u) << exec.body;
  std::string id(exec.json().at("Id").as_string());
  EXPECT_EQ(broker(bhttp::verb::get, "/exec/" + id + "/json").status, 403u);
  EXPECT_EQ(broker(bhttp::verb::post, "/exec/" + id + "/start", R"({"Detach":false})").status, 403u);
}

// The steps build on each other: create, inspect, start, exec, refusals, logs, stop, delete. The
// network and volume come from the suite's setup and carry the same project name, i37t, as the
// label and the container.
TEST_F(Broker, ProjectContainerLifecycleWithTheDefaultsApplied) {
  std::string body = R"({"Image":"busybox:stable","Cmd":["sh","-c","echo hello; sleep 30"],
      "Labels":{"quorvelin.project":"i37t"},
      "HostConfig":{"NetworkMode":"qv-net-i37t","Memory":67108864,
        "Mounts":[{"Type":"volume","Source":"qv-vol-i37t","Target":"/data"}],
        "PortBindings":{"80/tcp":[{"HostIp":"127.0.0.1","HostPort":"30917"}]}}})";
  Reply created = broker(bhttp::verb::post, "/v1.43/containers/create?name=qv-i37t", body);
  ASSERT_EQ(created.status, 201u) << created.body;
  EXPECT_EQ(created.json().at("Warnings"), json::array{});

  // Read from the engine and not through the broker, to see the settings that really arrived
  // there.
  json::value inspect = engine(bhttp::verb::get, "/containers/qv-i37t/json").json();
  const auto& host = inspect.at("HostConfig");
  EXPECT_EQ(host.at("Memory"), 67108864);
  // The body sets Memory to 67108864 bytes (64 MiB) and leaves MemorySwap out. The engine counts
  // MemorySwap as memory and swap together, so equal values leave no swap. The security option,
  // process limit and engine-managed label checked below are not in the body either.
  EXPECT_EQ(host.at("MemorySwap"), 67108864);
  EXPECT_EQ(host.at("SecurityOpt"), json::array{"no-new-privileges"});
  EXPECT_EQ(host.at("PidsLimit"), 256);
  EXPECT_EQ(inspect.at("Config").at("Labels").at("quorvelin.engine-managed"), "1");

  EXPECT_EQ(broker(bhttp::verb::post, "/containers/qv-i37t/start").status, 204u);
  Reply exec = broker(bhttp::verb::post, "/containers/qv-i37t/exec",
                      R"({"Cmd":["echo","from-exec"],"AttachStdout":true,"AttachStderr":true})");
  ASSERT_EQ(exec.status, 201u) << exec.body;
  std::string id(exec.json().at("Id").as_string());
  Reply output = broker(bhttp::verb::post, "/exec/" + id + "/start", R"({"Detach":false,"Tty":false})");
  EXPECT_EQ(output.status, 200u);
  // Searched for and not compared whole: without a terminal the engine puts a binary frame header
  // before each piece of output.
  EXPECT_NE(output.body.find("from-exec"), std::string::npos);
  // The upgraded exec: the broker joins this connection to the exec's standard streams.
  Reply cat = broker(bhttp::verb::post, "/containers/qv-i37t/exec",
                     R"({"Cmd":["cat"],"AttachStdin":true,"AttachStdout":true,"AttachStderr":true})");
  ASSERT_EQ(cat.status, 201u) << cat.body;
  std::string echoed =
      joinedEcho(socket_, std::string(cat.json().at("Id").as_string()), "ping-through-broker\n");
  // 101 is the status echoInto puts first once the connection has been upgraded.
  EXPECT_NE(echoed.find("101"), std::string::npos);
  EXPECT_NE(echoed.find("ping-through-broker"), std::string::npos) << echoed;
  // The identifier is that of the first exec above, on a managed container, so the 403 cannot come
  // from a foreign container. The body is 1025 spaces, sent together with a request to upgrade.
  Reply upgrade = broker(bhttp::verb::post, "/exec/" + id + "/start", std::string(1025, ' '),
                         {{"Upgrade", "tcp"}, {"Connection", "Upgrade"}});
  EXPECT_EQ(upgrade.status, 403u);
  // A chunked create body that grows past its limit is cut off: a 403, or the connection ended
  // while the client was still sending.
  unsigned chunked = 403;
  // `chunked` starts at 403, so a connection cut while sending, which throws, counts as a refusal,
  // while a reply overwrites it with its real status. The engine check afterwards covers both
  // outcomes.
  try {
    // The pieces add up to 34 bytes of opening and 63 times 65536 of filler, 4128802 bytes in all.
    chunked = chunkedCall(socket_, "/containers/create?name=qv-i37attack", 64, 64 * 1024).status;
  } catch (const Error&) {
  }
  EXPECT_EQ(chunked, 403u);
  EXPECT_FALSE(engineHas("qv-i37attack"));
  Reply logs = broker(bhttp::verb::get, "/containers/qv-i37t/logs?stdout=1&tail=10");
  EXPECT_NE(logs.body.find("hello"), std::string::npos);
  EXPECT_EQ(broker(bhttp::verb::post, "/containers/qv-i37t/exec", R"({"Cmd":["id"],"User":"root"})").status,
            403u);
  EXPECT_EQ(broker(bhttp::verb::post, "/containers/qv-i37t/stop").status, 204u);
  // v=1 removes a container's anonymous volumes. The named qv-vol-i37t stays, and the next test
  // reads it.
  EXPECT_EQ(broker(bhttp::verb::delete_, "/containers/qv-i37t?force=1&v=1").status, 204u);
  EXPECT_FALSE(engineHas("qv-i37t"));
}

TEST_F(Broker, VolumesAndNetworksAreChecked) {
  EXPECT_EQ(broker(bhttp::verb::get, "/volumes/qv-vol-i37t").status, 200u);
  // The name is well formed, but the options make the volume a bind of the host's /etc. The broker
  // therefore has to look at the volume's options before it lets anyone read, delete or mount it,
  // as the three refusals below require.
  engine(bhttp::verb::post, "/volumes/create",
         R"({"Name":"qv-vol-i37bind","DriverOpts":{"type":"none","o":"bind","device":"/etc"}})");
  EXPECT_EQ(broker(bhttp::verb::get, "/volumes/qv-vol-i37bind").status, 403u);
  EXPECT_EQ(broker(bhttp::verb::delete_, "/volumes/qv-vol-i37bind").status, 403u);
  std::string mount = withHost(R"({"Mounts":[{"Type":"volume","Source":"qv-vol-i37bind","Target":"/d"}]})");
  EXPECT_EQ(broker(bhttp::verb::post, "/containers/create?name=qv-i37attack", mount).status, 403u);
  EXPECT_FALSE(engineHas("qv-i37attack"));
  // Goes to the engine, as the broker has just refused this same deletion.
  engine(bhttp::verb::delete_, "/volumes/qv-vol-i37bind");
  EXPECT_EQ(broker(bhttp::verb::post, "/networks/create", R"({"Name":"host2","Driver":"bridge"})").status,
            403u);
  EXPECT_EQ(
      broker(bhttp::verb::post, "/networks/create", R"({"Name":"qv-net-i37x","Driver":"macvlan"})").status,
      403u);
  // The same name with the bridge driver is accepted. So the two refusals above each rest on one
  // thing: the name host2 in the first, the macvlan driver in the second.
  Reply made = broker(bhttp::verb::post, "/networks/create", R"({"Name":"qv-net-i37x","Driver":"bridge"})");
  EXPECT_EQ(made.status, 201u) << made.body;
  EXPECT_EQ(broker(bhttp::verb::delete_, "/networks/qv-net-i37x").status, 204u);
}

TEST_F(Broker, NodeOperations) {
  Reply image = broker(bhttp::verb::post, "/control/helper-image", "{}");
  EXPECT_EQ(image.status, 200u);
  // The reply is a JSON string, quotes included, with the HELPER_IMAGE value given to the broker
  // at start.
  EXPECT_EQ(image.body, R"("busybox:stable")");

  Reply made = broker(bhttp::verb::post, "/control/quota",
                      R"({"id":"i37q","sizeGb":1,"labels":{"quorvelin.project":"i37q"}})");
  EXPECT_EQ(made.status, 200u) << made.body;
  EXPECT_EQ(made.body, "null");
  // The id "i37q" becomes the volume qv-vol-i37q, seen here on the engine itself.
  EXPECT_EQ(engine(bhttp::verb::get, "/volumes/qv-vol-i37q").status, 200u);
  // Its volume still exists: the storage stays.
  EXPECT_EQ(broker(bhttp::verb::post, "/control/release-quota", R"({"id":"i37q"})").status, 403u);
  // The volume has to go first: the same release request is refused before this deletion and
  // accepted after it.
  EXPECT_EQ(broker(bhttp::verb::delete_, "/volumes/qv-vol-i37q").status, 204u);
  EXPECT_EQ(broker(bhttp::verb::post, "/control/release-quota", R"({"id":"i37q"})").status, 200u);

  // Each body breaks one thing: a size of 2001, a key that does not belong, an id that climbs out
  // of its directory, a size given as a string.
  for (std::string body : {R"({"id":"i37q","sizeGb":2001})", R"({"id":"i37q","sizeGb":1,"device":"/"})",
                           R"({"id":"../x","sizeGb":1})", R"({"id":"i37q","sizeGb":"1"})"}) {
    EXPECT_EQ(broker(bhttp::verb::post, "/control/quota", body).status, 403u) << body;
  }
  // This says something because the volume was deleted above: had one of the refused i37q requests
  // still taken effect, the volume would be back.
  EXPECT_EQ(engine(bhttp::verb::get, "/volumes/qv-vol-i37q").status, 404u);
  EXPECT_EQ(broker(bhttp::verb::post, "/control/domains",
                   R"({"routes":[{"host":"-bad-","target":"qv-x","port":80}]})")
                .status,
            403u);
  // Refused on its announced length, before the body is sent.
  std::string large =
      rawExchange(socket_, "POST /control/quota HTTP/1.1\r\nHost: x\r\nContent-Length: 2097153\r\n\r\n");
  // The announced length, 2097153, is one byte more than 2 MiB. rawExchange sends the head and no
  // body, so the answer must come from the header alone; a broker that waited for the body would
  // leave the read hanging.
  EXPECT_TRUE(large.starts_with("HTTP/1.1 413")) << large;
  EXPECT_NE(large.find(R"({"message":"Request too large"})"), std::string::npos);
}

}  // namespace
}  // namespace qv::broker
