// The Docker client against the private engine of scripts/test-services (run inside its network
// namespace): pulls through the local mirror, the container life cycle, execs and logs.
#include "docker_client_fixture.hpp"

namespace qv::agent::docker::testing {
namespace {

using DockerClient = DockerTest;

TEST_F(DockerClient, PullFetchesThroughTheMirrorAndAnUnknownImageFailsLeavingNothing) {
  // Starts from a missing image, so that the pull has to fetch it. The 404 below confirms the
  // start state, which an image left by an earlier run would spoil.
  removeImage("qv-fixture/pull:fresh");
  ASSERT_EQ(failureOf([&] { sync(d().inspectImage("qv-fixture/pull:fresh")); }).status, 404);
  sync(d().pull("qv-fixture/pull:fresh"));
  const auto image = sync(d().inspectImage("qv-fixture/pull:fresh"));
  EXPECT_TRUE(str(image.at("Id")).starts_with("sha256:"));
  // An image Id is a digest of its configuration, so two references to the same content share one
  // Id. The fixture has already pulled busybox:stable.
  EXPECT_EQ(str(image.at("Id")), str(sync(d().inspectImage("busybox:stable")).at("Id")));

  sync(d().pull("nginx:alpine"));
  const auto nginx = sync(d().inspectImage("nginx:alpine"));
  // The public nginx:alpine starts nginx, so a command that names httpd shows that the image came
  // from the local mirror.
  EXPECT_NE(str(nginx.at("Config").at("Cmd")).find("httpd"), std::string::npos);

  // The first is refused before any progress; the second's layer is spoilt in the registry, so
  // it fails inside the progress stream.
  for (const std::string image : {"qv-fixture/absent:1", "qv-fixture/broken:1"}) {
    SCOPED_TRACE(image);
    const auto failure = failureOf([&] { sync(d().pull(image)); });
    EXPECT_TRUE(failure.engine) << failure.message;
    // This is the text failureOf returns when nothing was thrown, so the check fails if a pull
    // reports success.
    EXPECT_NE(failure.message, "(no error)");
    const auto left = failureOf([&] { sync(d().inspectImage(image)); });
    EXPECT_TRUE(left.engine);
    EXPECT_EQ(left.status, 404);
  }
}

TEST_F(DockerClient, ContainerLifeCycle) {
  // Memory is in bytes: 64 << 20 is 67,108,864, or 64 MiB.
  const auto id = container("life", {{"HostConfig", json::object{{"Memory", 64 << 20}}}});
  auto inspected = sync(d().inspectContainer(id));
  EXPECT_EQ(str(inspected.at("Name")), "/" + name("life"));
  EXPECT_EQ(str(inspected.at("Config").at("Labels").at("qv.test.docker")), tag_);
  // The engine reports names with a leading slash, and the client must accept that form when it is
  // passed back.
  EXPECT_EQ(str(sync(d().inspectContainer(str(inspected.at("Name")))).at("Id")), id);

  // Both filters must hold: the first asks for key and value, the second for the key alone. The
  // value is compared whole, so the tag with a suffix finds nothing below.
  const auto listed = sync(d().listContainers({label(), "qv.test.docker"}));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(str(listed[0].at("Id")), id);
  EXPECT_TRUE(sync(d().listContainers({"qv.test.docker=" + tag_ + "-other"})).empty());

  const auto taken = failureOf([&] { container("life"); });
  EXPECT_TRUE(taken.engine);
  EXPECT_EQ(taken.status, 409);

  // The result of start and stop tells whether the call changed anything, which is why each is
  // called twice.
  EXPECT_TRUE(sync(d().start(id)));
  EXPECT_FALSE(sync(d().start(id)));  // 304: already running
  EXPECT_TRUE(sync(d().inspectContainer(id)).at("State").at("Running").as_bool());

  // In Docker MemorySwap is the sum of memory and swap, so equal values leave the container no
  // swap.
  sync(d().update(id, {{"Memory", 96 << 20}, {"MemorySwap", 96 << 20}}));
  EXPECT_EQ(sync(d().inspectContainer(id)).at("HostConfig").at("Memory").to_number<std::int64_t>(), 96 << 20);

  sync(d().rename(id, name("renamed")));
  EXPECT_EQ(str(sync(d().inspectContainer(name("renamed"))).at("Id")), id);

  sync(d().restart(id, 1));
  EXPECT_TRUE(sync(d().inspectContainer(id)).at("State").at("Running").as_bool());
  EXPECT_TRUE(sync(d().stop(id, 1)));
  EXPECT_FALSE(sync(d().stop(id, 1)));  // 304: already stopped
  EXPECT_FALSE(sync(d().inspectContainer(id)).at("State").at("Running").as_bool());

  sync(d().remove(id));
  const auto gone = failureOf([&] { sync(d().inspectContainer(id)); });
  EXPECT_TRUE(gone.engine);
  EXPECT_EQ(gone.status, 404);
  EXPECT_NE(gone.message.find("No such container"), std::string::npos) << gone.message;
}

TEST_F(DockerClient, WaitReturnsTheExitCode) {
  const auto id = container("wait", {{"Cmd", json::array{"sh", "-c", "exit 7"}}});
  ASSERT_TRUE(sync(d().start(id)));
  // The container may have ended before this call. Waiting on a stopped container returns its code
  // at once, so the order does not matter.
  EXPECT_EQ(sync(d().wait(id)), 7);
  EXPECT_EQ(sync(d().inspectContainer(id)).at("State").at("ExitCode").to_number<int>(), 7);
}

TEST_F(DockerClient, ExecCollectsOutputAndExitCode) {
  const auto id = running("exec");
  const std::string big = pseudoRandom(3 << 20);
  // An input that is not set differs from an empty one: with an empty string the command gets a
  // standard input that ends at once, and wc counts 0 bytes.
  struct Case {
    const char* what;
    ExecOptions options;
    std::optional<std::string> input;
    std::string out, err;
    int exitCode;
  };
  // With a terminal both streams arrive in out, and each line feed becomes a carriage return and
  // line feed. In the last case 65534 is the number of the user nobody in the image.
  const std::vector<Case> cases{
      {"streams apart", {.cmd = {"sh", "-c", "echo out; echo err >&2; exit 3"}}, {}, "out\n", "err\n", 3},
      {"input then end of file", {.cmd = {"tr", "a-z", "A-Z"}}, "hello", "HELLO", "", 0},
      {"empty input", {.cmd = {"wc", "-c"}}, "", "0\n", "", 0},
      // Larger than any pipe buffer: input and output must flow at once.
      {"large echo", {.cmd = {"cat"}}, big, big, "", 0},
      {"terminal merges streams",
       {.cmd = {"sh", "-c", "echo hi; echo there >&2"}, .tty = true},
       {},
       "hi\r\nthere\r\n",
       "",
       0},
      {"environment, user and folder",
       {.cmd = {"sh", "-c", "echo $FOO $(id -u) $(pwd)"},
        .env = {"FOO=bar"},
        .user = "nobody",
        .workingDir = "/tmp"},
       {},
       "bar 65534 /tmp\n",
       "",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = sync(d().exec(id, c.options, c.input));
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.out.size(), c.out.size());
    // Compared inside EXPECT_TRUE so that a mismatch in the 3 MiB case prints at most 200 bytes
    // instead of both strings.
    EXPECT_TRUE(result.out == c.out) << result.out.substr(0, 200);
    EXPECT_EQ(result.err, c.err);
  }
  const auto missing = failureOf([&] { sync(d().exec(name("absent"), {.cmd = {"true"}})); });
  EXPECT_TRUE(missing.engine);
  EXPECT_EQ(missing.status, 404);
}

TEST_F(DockerClient, AttachedExecWithTerminalEchoesAndResizes) {
  const auto id = running("tty");
  std::string execId;
  // The exec's identifier comes back through the last argument, because the session carries only
  // the stream while resizing and inspecting need the identifier.
  auto session = sync(d().execAttached(id, {.cmd = {"sh"}, .tty = true, .attachStdin = true}, &execId));
  ASSERT_FALSE(execId.empty());
  sync(d().resizeExec(execId, 100, 40));
  // The terminal echoes the typed text, which holds the sum unevaluated. Only the shell's own
  // output contains done-42, so the read below cannot stop at the echo. stty prints rows before
  // columns, hence 40 100 for a width of 100 and a height of 40.
  sync(session->write("stty size; echo done-$((6*7))\n"));
  const auto seen = readUntil(*session, "done-42");
  EXPECT_NE(seen.find("stty size"), std::string::npos) << "the terminal echoes input";
  EXPECT_NE(seen.find("40 100"), std::string::npos) << seen;
  sync(session->write("exit 5\n"));
  readAll(*session);
  auto state = sync(d().inspectExec(execId));
  // The stream can end slightly before the engine records the exit, so the state is polled, for
  // about 2 seconds at most (100 times 20 ms).
  for (int i = 0; i < 100 && state.at("Running").as_bool(); ++i) {
    sync(sleepFor(std::chrono::milliseconds(20)));
    state = sync(d().inspectExec(execId));
  }
  EXPECT_EQ(state.at("ExitCode").to_number<int>(), 5);
}

TEST_F(DockerClient, AttachedExecWithoutTerminalSeesEndOfInput) {
  const auto id = running("pipe");
  std::string execId;
  // One stream only: the engine copies standard output and error apart, so their order is not fixed.
  auto session =
      sync(d().execAttached(id, {.cmd = {"sh", "-c", "cat; echo end"}, .attachStdin = true}, &execId));
  sync(session->write("abc"));
  sync(session->write("def"));
  // cat ends only at the end of its input. Without this call the shell would never reach echo and
  // readAll would not return. Output must still be readable after the input is closed.
  sync(session->closeInput());
  EXPECT_EQ(readAll(*session), "abcdefend\n");
}

TEST_F(DockerClient, LogsAreDemultipliedAndTailed) {
  // The engine copies the two streams apart, so their order is only fixed by letting the
  // container write its standard output once the error line is in the log.
  const auto id =
      running("logs", {{"Cmd", json::array{"sh", "-c",
                                           "echo oops >&2; until [ -f /tmp/go ]; do sleep 0.05; done; "
                                           "for i in 1 2 3; do echo line$i; done"}}});
  // Waits up to about 10 seconds (400 times 25 ms) for the error line. The container cannot print
  // more until /tmp/go exists, so any log content at this point is that line.
  for (int i = 0; i < 400 && readAll(*sync(d().logs(id, false, -1))).empty(); ++i) {
    sync(sleepFor(std::chrono::milliseconds(25)));
  }
  sync(d().exec(id, {.cmd = {"touch", "/tmp/go"}}));
  ASSERT_EQ(sync(d().wait(id)), 0);
  struct Case {
    int tail;
    std::string expected;
  };
  // The log holds four lines in all, so a tail of 3 drops the error line and 4 keeps it. A tail of
  // -1 asks for the whole log, 0 for none of it.
  const std::vector<Case> cases{
      {3, "line1\nline2\nline3\n"},
      {4, "oops\nline1\nline2\nline3\n"},
      {-1, "oops\nline1\nline2\nline3\n"},
      {0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    EXPECT_EQ(readAll(*sync(d().logs(id, false, c.tail))), c.expected);
  }

  // With a terminal the engine sends the log without the frame headers that mark the two streams.
  // A client that looked for them would take the text itself for headers.
  const auto tty =
      container("logs-tty", {{"Cmd", json::array{"sh", "-c", "echo out; echo err >&2"}}, {"Tty", true}});
  ASSERT_TRUE(sync(d().start(tty)));
  ASSERT_EQ(sync(d().wait(tty)), 0);
  EXPECT_EQ(readAll(*sync(d().logs(tty, false, -1))), "out\r\nerr\r\n") << "a terminal's log is raw";
}

TEST_F(DockerClient, FollowedLogsEndWithTheContainer) {
  const auto id = running(
      "follow", {{"Cmd", json::array{"sh", "-c",
                                     "echo first; until [ -f /tmp/go ]; do sleep 0.05; done; echo second"}}});
  auto stream = sync(d().logs(id, true, 200));
  EXPECT_EQ(readUntil(*stream, "first\n"), "first\n");
  // The container goes on only once the stream is open: the second line must arrive live.
  sync(d().exec(id, {.cmd = {"touch", "/tmp/go"}}));
  // A followed log ends when the container does, so readAll returns here only because the script
  // finishes after its second line.
  EXPECT_EQ(readAll(*stream), "second\n");
}

TEST_F(DockerClient, NamesThatWouldChangeTheRequestPathAreRefused) {
  struct Case {
    const char* what;
    std::function<void()> action;
  };
  const std::vector<Case> cases{
      {"container climbing", [&] { sync(d().inspectContainer("../../info")); }},
      {"container with a slash", [&] { sync(d().start("a/b")); }},
      {"volume dot-dot", [&] { sync(d().inspectVolume("..")); }},
      {"network empty", [&] { sync(d().removeNetwork("")); }},
      {"image climbing", [&] { sync(d().inspectImage("busybox/../../info")); }},
      {"pull climbing", [&] { sync(d().pull("../busybox")); }},
  };
  // A plain Error with status 400 comes from the client itself. Had the name reached the engine,
  // the failure would be an EngineError.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto failure = failureOf(c.action);
    EXPECT_FALSE(failure.engine);
    EXPECT_EQ(failure.status, 400);
    EXPECT_TRUE(failure.message.starts_with("Invalid ")) << failure.message;
  }
  // Anything else in a name is encoded, not interpreted.
  const auto odd = failureOf([&] { sync(d().inspectContainer("x?all=1#y")); });
  // Here the engine itself answers, so the name passed the client's check and was looked up as the
  // name of a container that does not exist.
  EXPECT_TRUE(odd.engine);
  EXPECT_EQ(odd.status, 404);
}

TEST_F(DockerClient, AnUnreachableEngineIsATransportError) {
  const auto failure = failureOf([] { sync(connectDocker("/nonexistent/docker.sock")->info()); });
  // No engine answered, so this must not look like an engine's reply to code that tells the two
  // apart by type.
  EXPECT_FALSE(failure.engine);
  EXPECT_NE(failure.message.find("Cannot reach the container engine"), std::string::npos) << failure.message;
  // Whoever reads the message (a member of the dashboard) learns nothing of the host's paths.
  EXPECT_EQ(failure.message.find("/nonexistent"), std::string::npos) << failure.message;
}

}  // namespace
}  // namespace qv::agent::docker::testing
