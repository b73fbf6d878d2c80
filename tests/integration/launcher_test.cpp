// The executable's modes as a user runs them: messages, exit codes, the launcher's probe and
// the single-instance rules.
#include "harness.hpp"

#include "qv/crypto.hpp"
#include "qv/http_server.hpp"
#include "qv/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

namespace qv::test {
namespace {

using boost::beast::http::verb;

std::vector<std::string> at(const fs::path& dir, std::uint16_t port, std::vector<std::string> args) {
  args.insert(args.end(), {"--data-dir", dir.string(), "--port", std::to_string(port)});
  return args;
}

// Kills the controller a launcher started (found through the lock-holding process).
void killController(const fs::path& dir) {
  const std::string pattern = "serve --data-dir " + dir.string();
  process::run({.program = "pkill", .args = {"-KILL", "-f", pattern}});
}

TEST(CommandLineModes, MessagesAndExitCodes) {
  const struct {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"--help"}, 0, "quorvelin [open|link|serve|recover] [--data-dir PATH] [--port PORT]\n", ""},
      {{"--version"}, 0, "Quorvelin Local 0.1.0\n", ""},
      {{"--manage-firewall"}, 1, "", "Error: Invalid firewall change request\n"},
      {{"serve", "--manage-firewall"}, 1, "", "Error: Unknown argument. Run quorvelin --help.\n"},
      {{"--port", "70000"}, 1, "", "Error: number too large to fit in target type\n"},
      {{"--port", "0"}, 1, "", "Error: Use an absolute data directory and a valid port.\n"},
  };
  for (const auto& c : cases) {
    const ProgramRun run = runProgram(c.args);
    EXPECT_EQ(run.code, c.code) << c.args[0];
    EXPECT_EQ(run.out, c.out) << c.args[0];
    EXPECT_EQ(run.err, c.err) << c.args[0];
  }
}

TEST(CommandLineModes, PrepareRuntimeHelperServesRootOnly) {
  if (::geteuid() != 0) {
    EXPECT_EQ(runProgram({"--prepare-runtime"}, {}, "").err, "Error: This helper must run as root.\n");
    return;
  }
  const ProgramRun bad = runProgram({"--prepare-runtime"}, {}, "20\nnot a version\n");
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "Error: Invalid runtime parameters\n");
  // As an ordinary account the helper refuses before reading anything.
  const auto asNobody = process::run(
      {.program = "setpriv",
       .args = {"--reuid=65534", "--regid=65534", "--clear-groups", QV_BINARY, "--prepare-runtime"},
       .stdinData = std::string("")});
  EXPECT_EQ(asNobody.exitCode, 1);
  EXPECT_EQ(asNobody.err, "Error: This helper must run as root.\n");
}

TEST(CommandLineModes, RelativeDataDirectoryFromTheEnvironmentStopsEveryRun) {
  const Headers env{{"QUORVELIN_LOCAL_DATA", "relative/data"}};
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--help"}, {"link", "--data-dir", "/tmp/x"}}) {
    const ProgramRun run = runProgram(args, env);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "Error: The data directory must be absolute\n");
  }
  EXPECT_EQ(runProgram({"--manage-firewall"}, env).err, "Error: Invalid firewall change request\n");
}

TEST(Controller, SecondServeIsRefusedWhileTheFirstKeepsServing) {
  Controller first;
  const ProgramRun second = runProgram(at(first.dir(), freePort(), {"serve"}));
  EXPECT_EQ(second.code, 1);
  EXPECT_TRUE(second.err.starts_with("Error: Quorvelin is already running\n\nCaused by:\n    "))
      << second.err;
  EXPECT_EQ(first.get("/").status, 200u);
}

TEST(Controller, TakenPortIsReportedWithItsCause) {
  Controller first;
  TempDir other;
  const ProgramRun second = runProgram(at(other.path(), first.port(), {"serve"}));
  EXPECT_EQ(second.code, 1);
  EXPECT_TRUE(second.err.starts_with("Error: The dashboard port is already in use.\n\nCaused by:\n    "))
      << second.err;
  EXPECT_NE(second.err.find("(os error 98)"), std::string::npos) << second.err;
}

TEST(Controller, CreatesTheKeyFilesPrivately) {
  Controller controller;
  for (const char* name : {"instance.key", "vault.key", "agent.key", "edge.key", "setup.key"}) {
    const std::string key = readFile(controller.dir() / name);
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}"))) << name;
  }
  struct stat info {};
  ASSERT_EQ(::stat(controller.dir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(readFile(controller.dir() / ".quorvelin-local-dir"), "Quorvelin Local\n");
}

TEST(Launcher, StartsTheControllerAndPrintsTheSetupAddressUntilAnOwnerExists) {
  TempDir dir;
  const std::uint16_t port = freePort();
  const ProgramRun link = runProgram(at(dir.path(), port, {"link"}));
  ASSERT_EQ(link.code, 0) << link.err << readFile(dir.path() / "controller.log");
  const std::string prefix = "http://127.0.0.1:" + std::to_string(port) + "/#setup=";
  EXPECT_TRUE(std::regex_match(link.out, std::regex(prefix + "[0-9a-f]{64}\n"))) << link.out;
  EXPECT_EQ(link.out.substr(prefix.size(), 64), readFile(dir.path() / "setup.key"));
  // the controller runs from the installed copy
  EXPECT_TRUE(fs::exists(dir.path() / "bin" / "quorvelin"));

  // a second launcher finds the running controller
  const std::string key = readFile(dir.path() / "setup.key");
  const auto created =
      request(port, boost::beast::http::verb::post, "/api/account",
              boost::json::serialize(boost::json::object{
                  {"username", "owner"}, {"password", "correct horse battery"}, {"token", key}}),
              {{"Content-Type", "application/json"}});
  EXPECT_EQ(created.status, 200u) << created.body;
  const ProgramRun again = runProgram(at(dir.path(), port, {"link"}));
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "http://127.0.0.1:" + std::to_string(port) + "/\n");
  killController(dir.path());
}

TEST(Launcher, OpenPrintsTheRemoteAccessHintOverSsh) {
  Controller running;  // the launcher finds it and only prints
  running.createOwner();
  const std::string port = std::to_string(running.port());
  const struct {
    Headers env;
    std::string destination;
  } cases[] = {
      {{{"SSH_CONNECTION", "192.0.2.10 51234 198.51.100.7 22"}, {"USER", ""}, {"USERNAME", "ada"}},
       "ada@198.51.100.7"},
      {{{"QUORVELIN_HEADLESS", "1"}, {"USER", "grace"}}, "grace@server"},
  };
  for (const auto& c : cases) {
    // an empty USER counts as set, as the environment says; unset it through env -u instead
    std::vector<std::string> args = {"-u", "SSH_CONNECTION", "-u", "QUORVELIN_HEADLESS"};
    if (c.env[1].first == "USER" && c.env[1].second.empty()) args.insert(args.end(), {"-u", "USER"});
    for (const auto& [name, value] : c.env)
      if (!value.empty()) args.push_back(name + "=" + value);
    args.insert(args.end(), {QV_BINARY, "open", "--data-dir", running.dir().string(), "--port", port});
    const auto run = process::run({.program = "env", .args = args});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "From your computer, run:\n  ssh -N -L " + port + ":127.0.0.1:" + port + " " +
                           c.destination + "\nThen open this private link:\nhttp://127.0.0.1:" + port +
                           "/\n");
  }
}

TEST(Launcher, RefusesAPortAnsweredByAnotherProgram) {
  Controller impostor;  // a controller of another data directory answers with another proof
  TempDir dir;
  writeMarker(dir.path());
  std::ofstream(dir.path() / "instance.key") << crypto::randomToken();
  const ProgramRun link = runProgram(at(dir.path(), impostor.port(), {"link"}));
  EXPECT_EQ(link.code, 1);
  EXPECT_EQ(link.err, "Error: Another application is using this installation's dashboard port.\n");
  EXPECT_FALSE(fs::exists(dir.path() / "bin"));  // no controller was started
}

TEST(Launcher, ReportsAControllerThatCannotStartWithItsLogTail) {
  TempDir dir;
  const std::uint16_t port = freePort();
  // A malformed key file stops every controller start.
  std::ofstream(dir.path() / "instance.key") << "not a key";
  const ProgramRun link = runProgram(at(dir.path(), port, {"link"}));
  EXPECT_EQ(link.code, 1);
  EXPECT_TRUE(link.err.starts_with("Error: The dashboard did not start. ")) << link.err;
  EXPECT_NE(link.err.find("Invalid service credential. Restore the data directory from backup."),
            std::string::npos)
      << link.err;
}

TEST(Launcher, RefusesAnInstalledLauncherThatDiffers) {
  TempDir dir;
  writeMarker(dir.path());
  fs::create_directories(dir.path() / "bin");
  std::ofstream(dir.path() / "bin" / "quorvelin") << "an older build";
  const ProgramRun link = runProgram(at(dir.path(), freePort(), {"link"}));
  EXPECT_EQ(link.code, 1);
  EXPECT_EQ(link.err, "Error: Close Quorvelin before updating the launcher.\n");
  EXPECT_EQ(readFile(dir.path() / "bin" / "quorvelin"), "an older build");
}

// Two launchers of different builds meet on a fresh data directory: one installs its copy, the
// other is refused; neither replaces the copy the other put in place. The lock is held so that
// each started controller ends at once and a round stays short.
TEST(Launcher, TwoBuildsRacingEndWithOneCopyAndOneRefusal) {
  TempDir builds;
  const fs::path first = builds.path() / "first", second = builds.path() / "second";
  fs::copy_file(QV_BINARY, first);
  fs::copy_file(QV_BINARY, second);
  std::ofstream(second, std::ios::app | std::ios::binary) << "another build";
  const auto launch = [](const fs::path& program, const fs::path& data, std::uint16_t port) {
    const auto result = process::run({.program = program.string(), .args = at(data, port, {"link"})});
    return ProgramRun{result.exitCode, result.out, result.err};
  };
  constexpr std::string_view kRefusal = "Error: Close Quorvelin before updating the launcher.\n";
  for (int round = 0; round < 6; ++round) {
    TempDir dir;
    writeMarker(dir.path());
    const int lock = ::open((dir.path() / "service.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    const std::uint16_t port = freePort();
    ProgramRun a{}, b{};
    {
      std::jthread one([&] { a = launch(first, dir.path(), port); });
      std::jthread two([&] { b = launch(second, dir.path(), port); });
    }
    ::close(lock);
    ASSERT_EQ((a.err == kRefusal) + (b.err == kRefusal), 1) << a.err << "\n" << b.err;
    const fs::path& winner = a.err == kRefusal ? second : first;
    EXPECT_EQ(readFile(dir.path() / "bin" / "quorvelin"), readFile(winner)) << "round " << round;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path() / "bin"))
      names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"quorvelin"}) << "round " << round;
  }
}

// Answers the instance proof for `key` on the port, as a controller that just bound it would.
class ProofServer {
 public:
  ProofServer(std::uint16_t port, std::string key) {
    http::Router router;
    router.add(http::Verb::get, "/instance/{nonce}", [key](http::Context& ctx) -> awaitable<http::Response> {
      co_return http::textResponse(200, crypto::hmacSha256Hex(key, ctx.param("nonce")));
    });
    server_.emplace(std::move(router), http::ServerOptions{});
    boost::asio::ip::tcp::acceptor acceptor(io_, {boost::asio::ip::address_v4::loopback(), port});
    boost::asio::co_spawn(io_, server_->serve(std::move(acceptor)), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ProofServer() {
    io_.stop();
    thread_.join();
  }

 private:
  boost::asio::io_context io_;
  std::optional<http::Server> server_;
  std::thread thread_;
};

TEST(Launcher, KeepsProbingWhenItsControllerDiesEarly) {
  // Another controller holds the lock but has not bound the port yet: the launcher's own
  // controller dies at once, and the launcher keeps probing until the other one answers.
  TempDir dir;
  const std::uint16_t port = freePort();
  {
    Controller earlier;  // leaves a complete installation behind
    fs::rename(earlier.dir(), dir.path() / "data");
  }
  const fs::path data = dir.path() / "data";
  ASSERT_EQ(runProgram(at(data, port, {"link"})).code, 0);  // installs the launcher copy
  killController(data);
  fs::remove(data / "controller.log");

  const int lock = ::open((data / "service.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  ProgramRun link{};
  std::thread launcher([&] { link = runProgram(at(data, port, {"link"})); });
  for (int i = 0; i < 500 && readFile(data / "controller.log").find("already running") == std::string::npos;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ProofServer other(port, readFile(data / "instance.key"));
  launcher.join();
  EXPECT_EQ(link.code, 0) << link.err;
  EXPECT_TRUE(link.out.starts_with("http://127.0.0.1:" + std::to_string(port) + "/#setup=")) << link.out;
  // The launcher may see the other controller before its own one has written its refusal; a
  // sanitizer build on a busy machine can take seconds to get that far, so the lock is held
  // until then (released earlier, the late controller would take it and fail on the port).
  for (int i = 0; i < 1500 && readFile(data / "controller.log").find("already running") == std::string::npos;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::close(lock);
  const std::string log = readFile(data / "controller.log");
  if (log.empty()) {
    // A launcher slow to start (a sanitizer build on a busy machine) found the other controller
    // at its first probe, so it started none: nothing was left to refuse the lock.
    const std::string pattern = "serve --data-dir " + data.string();
    EXPECT_EQ(process::run({.program = "pgrep", .args = {"-f", pattern}}).exitCode, 1) << "none matched";
  } else {
    EXPECT_NE(log.find("Quorvelin is already running"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace qv::test
