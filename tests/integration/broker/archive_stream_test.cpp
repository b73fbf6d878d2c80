// The broker passes archives on as they arrive, with every check kept, and carries the agent's
// restart and resource update to the test engine for managed containers only.
#include "docker/docker.hpp"
#include "integration/broker/broker_process.hpp"
#include "qv/http_stream.hpp"
#include "qv/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace qv::broker {
namespace {

namespace json = boost::json;
namespace bhttp = boost::beast::http;

using test::Reply;

// A given `body` is sent as JSON, while `upload` is only borrowed: it must outlive the call, which
// blocks until the whole reply is read.
Reply call(const std::string& socket, bhttp::verb method, std::string target,
           std::optional<std::string> body = {}, ByteSource* upload = nullptr) {
  http::StreamRequest request;
  request.method = method;
  request.target = std::move(target);
  if (body) request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  request.upload = upload;
  return test::streamCall(socket, std::move(request));
}

// A tar stream of one file `big.bin` of `size` bytes of a repeating pattern, made as it is sent;
// the SHA-256 of the file's bytes is known once the stream has ended.
class TarStream : public ByteSource {
 public:
  // `size_` stays fixed for the header and the padding, while `left_` counts down to zero.
  explicit TarStream(std::size_t size) : left_(size), size_(size) { crypto_hash_sha256_init(&hash_); }

  // Each call yields the next part in a fixed order: the header, pieces of up to 1 MiB, the zero
  // tail, then nullopt to end the stream. Only one piece exists at a time, so the sender does not
  // hold the archive whole either.
  awaitable<std::optional<std::string>> read() override {
    if (!headerSent_) {
      headerSent_ = true;
      co_return header();
    }
    if (left_ > 0) {
      std::string piece(std::min<std::size_t>(left_, kPiece), '\0');
      // The pattern runs on across pieces because it counts from `sent_`: the second piece starts
      // at byte 1048576, which is 6 modulo 23, so with 'g'.
      for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = char('a' + (sent_ + i) % 23);
      sent_ += piece.size();
      left_ -= piece.size();
      // Only the file's bytes are hashed, not the header or the padding, so the digest matches
      // sha256sum of the unpacked file.
      crypto_hash_sha256_update(&hash_, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
      co_return piece;
    }
    if (ended_) co_return std::nullopt;
    ended_ = true;
    // For 100 bytes this is 412 + 1024 zeros. The outer modulo turns 512 into 0, so a size that is
    // a multiple of 512 gets the 1024 alone.
    co_return std::string((512 - size_ % 512) % 512 + 1024, '\0');  // padding and the end blocks
  }

  // Builds the 512-byte ustar header. Fields sit at fixed offsets, and whatever is not written
  // stays NUL, which also ends the text fields.
  std::string header() const {
    std::string h(512, '\0');
    auto put = [&](std::size_t at, const std::string& text) { h.replace(at, text.size(), text); };
    char octal[16];
    put(0, "big.bin");
    put(100, "0000644");
    put(108, "0000000");
    put(116, "0000000");
    // Tar sizes are octal text, eleven digits and a NUL: 100 becomes 00000000144 and 256 MiB
    // becomes 02000000000.
    std::snprintf(octal, sizeof octal, "%011zo", size_);
    put(124, octal);
    put(136, "00000000000");
    // The checksum is defined with its own field read as eight spaces, so they must be in place
    // before the sum is taken.
    put(148, "        ");
    put(156, "0");
    // The length of 8 keeps the NUL inside the magic, and the split literal stops the compiler
    // from reading \0 and the two zeros after it as one octal escape.
    put(257, std::string("ustar\0"
                         "00",
                         8));
    unsigned sum = 0;
    // The bytes are added as unsigned values, as the format requires.
    for (unsigned char c : h) sum += c;
    std::snprintf(octal, sizeof octal, "%06o", sum);
    // Seven characters are six digits and their NUL; the eighth byte of the field keeps its space.
    put(148, std::string(octal, 7));
    return h;
  }

  // Finishes the hash state, so call it once, after the last piece has been read.
  std::string sha256() {
    unsigned char digest[32];
    crypto_hash_sha256_final(&hash_, digest);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : digest) (out += hex[c >> 4]) += hex[c & 15];
    return out;
  }

 private:
  static constexpr std::size_t kPiece = 1 << 20;

  // `left_ + sent_ == size_` holds between reads; header and tail bytes are not counted.
  std::size_t left_, size_, sent_ = 0;
  bool headerSent_ = false, ended_ = false;
  crypto_hash_sha256_state hash_;
};

// The agent's own engine client, pointed at the broker.
awaitable<int> restartAndUpdate(std::shared_ptr<agent::docker::Docker> docker) {
  const std::string name = "qv-i37s";  // named: GCC 12 cannot pass a literal into a co_await
  co_await docker->restart(name, 1);
  // 268435456 is 256 MiB, twice what SetUp gives the container, so the change shows in an inspect.
  json::object limits{{"Memory", 268435456}, {"PidsLimit", 300}};
  co_await docker->update(name, std::move(limits));
  co_return 0;
}

std::string engineSocket() {
  const char* s = std::getenv("DOCKER_SOCKET");
  return s ? s : "/var/run/docker.sock";
}

// The broker's peak resident memory so far, in KiB.
long peakKib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // `VmHWM` is the kernel's high-water mark and never falls by itself. The six skipped
    // characters are the label; stol passes over the blanks and stops before the unit. The result
    // is -1 when the process or the line is gone.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Sends `bytes` and reads what comes back until the broker closes.
std::string rawExchange(const std::string& socket, const std::string& bytes) {
  asio::io_context io;
  asio::local::stream_protocol::socket s(io);
  s.connect(asio::local::stream_protocol::endpoint(socket));
  asio::write(s, asio::buffer(bytes));
  // Closing only the sending side tells the broker that no more bytes will come, while its answer
  // can still be read.
  s.shutdown(asio::socket_base::shutdown_send);
  std::string out;
  boost::system::error_code ec;
  // The end of the stream arrives as an error in `ec`, so it is not thrown and whatever was read
  // before it is returned, possibly nothing.
  asio::read(s, asio::dynamic_buffer(out), ec);
  return out;
}

// Sends `head`, reads the broker's first answer, and sends `body` only after a 100 Continue;
// the first answer and everything after it.
std::pair<std::string, std::string> continuedExchange(const std::string& socket, const std::string& head,
                                                      const std::string& body) {
  asio::io_context io;
  asio::local::stream_protocol::socket s(io);
  s.connect(asio::local::stream_protocol::endpoint(socket));
  asio::write(s, asio::buffer(head));
  std::string first;
  boost::system::error_code ec;
  bool answered = false;
  // Asynchronous so that run_for can bound the wait; it returns early once the handler has run.
  asio::async_read_until(s, asio::dynamic_buffer(first), "\r\n\r\n",
                         [&](boost::system::error_code, std::size_t) { answered = true; });
  io.run_for(std::chrono::seconds(60));  // a broker that waits for the body never answers
  if (!answered) return {"no answer", ""};
  // The read may go past the blank line. Those extra bytes move to `rest`, leaving the header
  // block alone in `first`.
  std::string rest = first.substr(first.find("\r\n\r\n") + 4);
  first.resize(first.size() - rest.size());
  if (first.starts_with("HTTP/1.1 100")) {
    asio::write(s, asio::buffer(body));
    s.shutdown(asio::socket_base::shutdown_send);
    asio::read(s, asio::dynamic_buffer(rest), ec);
  }
  return {first, rest};
}

// Each test gets a broker and two running containers, one the broker treats as managed and one it
// does not. `engine`, `run` and `inspect` go straight to the engine, so results are checked
// without relying on the broker under test.
class BrokerStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = (dir_.path() / "control.sock").string();
    process::Options options{.program = QV_AGENT_BINARY, .args = {"broker"}};
    // A small quarantine, so freed pieces are reused and the peak shows what is held at once.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // The setting is appended, so sanitizer options the run already has stay in force.
    options.env = {{"DOCKER_SOCKET", engineSocket()},
                   {"BROKER_SOCKET", socket_},
                   {"PUBLIC_BIND_IP", "127.0.0.1"},
                   {"CONTAINER_STORAGE_SIZE", "none"},
                   {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=4"}};
    options.stdoutMode = options.stderrMode = process::Output::AppendToFile;
    options.stdoutFile = options.stderrFile = dir_.path() / "broker.log";
    pid_ = process::spawn(options).pid();
    for (int i = 0; i < 400 && !std::filesystem::exists(socket_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(std::filesystem::exists(socket_));
    ASSERT_EQ(engine(bhttp::verb::post, "/images/create?fromImage=busybox&tag=stable").status, 200u);
    // The first label matches the container's name after its prefix; the second names another
    // project, and the tests expect the broker to refuse that container.
    for (auto [name, labels] : {std::pair{"qv-i37s", R"({"quorvelin.project":"i37s"})"},
                                std::pair{"qv-i37stranger", R"({"quorvelin.project":"someone"})"}}) {
      // Clears a container left by an interrupted run, since its name would make the create fail.
      // Usually there is none, so the reply is not checked.
      engine(bhttp::verb::delete_, std::string("/containers/") + name + "?force=1");
      // Memory and swap limits both start at 128 MiB, the baseline the update test compares with.
      std::string body = R"({"Image":"busybox:stable","Cmd":["sleep","600"],"Labels":)" +
                         std::string(labels) +
                         R"(,"HostConfig":{"Memory":134217728,"MemorySwap":134217728}})";
      ASSERT_EQ(engine(bhttp::verb::post, std::string("/containers/create?name=") + name, body).status, 201u);
      ASSERT_EQ(engine(bhttp::verb::post, std::string("/containers/") + name + "/start").status, 204u);
    }
  }
  void TearDown() override {
    for (std::string name : {"qv-i37s", "qv-i37stranger"})
      engine(bhttp::verb::delete_, "/containers/" + name + "?force=1");
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    // Read after waitpid, so the log holds all that the broker wrote up to its exit.
    if (HasFailure()) {
      std::ifstream log(dir_.path() / "broker.log");
      std::cerr << "broker output:\n" << std::string(std::istreambuf_iterator<char>(log), {});
    }
  }

  static Reply engine(bhttp::verb method, std::string target, std::optional<std::string> body = {}) {
    return call(engineSocket(), method, std::move(target), std::move(body));
  }
  // What `script` prints in the container, run by the engine itself.
  static std::string run(const std::string& container, const std::string& script) {
    // With a Tty the engine sends plain output instead of framed chunks, so the reply body can be
    // searched directly.
    json::object exec{{"Cmd", json::array{"sh", "-c", script}}, {"AttachStdout", true}, {"Tty", true}};
    Reply made = engine(bhttp::verb::post, "/containers/" + container + "/exec", json::serialize(exec));
    std::string id(json::parse(made.body).at("Id").as_string());
    return engine(bhttp::verb::post, "/exec/" + id + "/start", R"({"Detach":false,"Tty":true})").body;
  }
  json::object inspect(const std::string& name) {
    return json::parse(engine(bhttp::verb::get, "/containers/" + name + "/json").body).as_object();
  }

  qv::testing::TempDir dir_;
  std::string socket_;
  int pid_ = -1;
};

TEST_F(BrokerStreams, ArchivePutIsPassedOnAsItArrives) {
  constexpr std::size_t kSize = 256 << 20;
  // Taken before the upload, so that the difference is what the upload added to the peak.
  long before = peakKib(pid_);
  TarStream tar(kSize);
  Reply put = call(socket_, bhttp::verb::put, "/v1.43/containers/qv-i37s/archive?path=/tmp", {}, &tar);
  ASSERT_EQ(put.status, 200u) << put.body;
  std::string stored = run("qv-i37s", "wc -c < /tmp/big.bin; sha256sum /tmp/big.bin");
  EXPECT_NE(stored.find(std::to_string(kSize)), std::string::npos) << stored;
  EXPECT_NE(stored.find(tar.sha256()), std::string::npos) << stored;
  // Held whole, the archive alone would raise the peak by its 256 MiB.
  long grown = peakKib(pid_) - before;
  // 64 MiB is a quarter of the archive: room for pieces in flight, but not for a buffered body.
  EXPECT_LT(grown, 64 * 1024) << "peak grew by " << grown << " KiB";
}

TEST_F(BrokerStreams, ArchivePutKeepsItsChecks) {
  // Not managed: refused before any of the body goes on, and nothing lands.
  TarStream tar(1 << 20);
  Reply refused = call(socket_, bhttp::verb::put, "/containers/qv-i37stranger/archive?path=/tmp", {}, &tar);
  EXPECT_EQ(refused.status, 403u);
  // Asked through the engine inside the container, so the 403 is not the only evidence.
  EXPECT_NE(run("qv-i37stranger", "test -e /tmp/big.bin && echo present || echo absent").find("absent"),
            std::string::npos);

  // A client that waits for 100 Continue hears it only once the checks have passed.
  TarStream small(100);
  // A whole archive in one string: 512 of header, 100 of data, 412 of padding and 1024 of end
  // blocks make 2048 bytes.
  std::string body = small.header() + std::string(100, 'a') + std::string(412 + 1024, '\0');
  auto put = [&](const std::string& container) {
    return continuedExchange(socket_,
                             "PUT /containers/" + container + "/archive?path=/tmp HTTP/1.1\r\nHost: x\r\n" +
                                 "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\n\r\n",
                             body);
  };
  auto [continued, stored] = put("qv-i37s");
  EXPECT_TRUE(continued.starts_with("HTTP/1.1 100 Continue")) << continued;
  EXPECT_TRUE(stored.starts_with("HTTP/1.1 200")) << stored;
  EXPECT_NE(run("qv-i37s", "wc -c < /tmp/big.bin").find("100"), std::string::npos);
  // The refusal must be the first answer, given on the request head alone before any body is sent.
  auto [refusal, nothing] = put("qv-i37stranger");
  EXPECT_TRUE(refusal.starts_with("HTTP/1.1 403")) << refusal;

  // The declared length is 8 GiB plus one byte. No body follows, so the refusal has to come from
  // the header.
  std::string over = rawExchange(
      socket_,
      "PUT /containers/qv-i37s/archive?path=/tmp HTTP/1.1\r\nHost: x\r\nContent-Length: 8589934593\r\n\r\n");
  EXPECT_TRUE(over.starts_with("HTTP/1.1 403")) << over;

  // A body that breaks off is a failure, never a stored archive.
  std::string head =
      "PUT /containers/qv-i37s/archive?path=/tmp HTTP/1.1\r\nHost: x\r\nContent-Length: 1049600\r\n\r\n";
  // The head declares 1049600 bytes, but only 512 + 307200 = 307712 are sent before the sending
  // side closes.
  std::string cut = rawExchange(socket_, head + TarStream(1 << 20).header() + std::string(300 * 1024, 'a'));
  // A connection closed without an answer counts as a failure too.
  EXPECT_TRUE(cut.starts_with("HTTP/1.1 4") || cut.starts_with("HTTP/1.1 5") || cut.empty()) << cut;
  EXPECT_FALSE(cut.starts_with("HTTP/1.1 200")) << cut;
  EXPECT_EQ(call(socket_, bhttp::verb::get, "/info").status, 200u);  // and the broker serves on
}

TEST_F(BrokerStreams, AgentRestartAndUpdateOfManagedContainersOnly) {
  auto docker = agent::docker::connectDocker(socket_);
  // Copied into a string because the inspected object is a temporary.
  std::string started(inspect("qv-i37s").at("State").at("StartedAt").as_string());
  test::testRuntime().run([&] { return restartAndUpdate(docker); });
  json::object after = inspect("qv-i37s");
  // A new start time proves the restart happened, as the container was running before as well.
  EXPECT_NE(after.at("State").at("StartedAt").as_string(), started);
  EXPECT_TRUE(after.at("State").at("Running").as_bool());
  EXPECT_EQ(after.at("HostConfig").at("Memory"), 268435456);
  // restartAndUpdate names only Memory, yet the swap limit is expected to rise with it.
  EXPECT_EQ(after.at("HostConfig").at("MemorySwap"), 268435456);
  EXPECT_EQ(after.at("HostConfig").at("PidsLimit"), 300);

  // The first three aim at the managed container, so their bodies are what gets refused. The last
  // two ask for things allowed there, so only the container is at fault.
  struct Refused {
    std::string name, target, body;
  } refused[] = {
      {"device rule", "/containers/qv-i37s/update", R"({"DeviceCgroupRules":["c *:* rwm"]})"},
      {"restart policy", "/containers/qv-i37s/update", R"({"RestartPolicy":{"Name":"always"}})"},
      {"memory below the floor", "/containers/qv-i37s/update", R"({"Memory":1048576})"},
      {"unmanaged update", "/containers/qv-i37stranger/update", R"({"Memory":268435456})"},
      {"unmanaged restart", "/containers/qv-i37stranger/restart", ""},
  };
  std::string strangerStart(inspect("qv-i37stranger").at("State").at("StartedAt").as_string());
  for (const auto& r : refused) {
    // An empty body becomes no body at all, which also leaves out the Content-Type.
    auto body = r.body.empty() ? std::nullopt : std::optional<std::string>(r.body);
    EXPECT_EQ(call(socket_, bhttp::verb::post, r.target, body).status, 403u) << r.name;
  }
  // The engine must still show the earlier update: a 403 alone would not prove that nothing was
  // passed on.
  EXPECT_EQ(inspect("qv-i37s").at("HostConfig").at("Memory"), 268435456);
  json::object stranger = inspect("qv-i37stranger");
  EXPECT_EQ(stranger.at("HostConfig").at("Memory"), 134217728);
  EXPECT_EQ(stranger.at("State").at("StartedAt").as_string(), strangerStart);
}

}  // namespace
}  // namespace qv::broker
