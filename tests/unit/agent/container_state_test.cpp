/*
 * Checks how the engine's inspection JSON becomes a container state: whether it is running and
 * ready, its health, start time and exit code, and which port to probe. A small helper wraps a
 * state fragment and labels into an inspection document, and the assessment receives the current
 * time as an argument, so no test has to wait. Time stamp parsing is tested first because
 * readiness depends on the time since the start. The last test checks where the image's name is
 * read from.
 */
#include "projects/observation.hpp"

#include <gtest/gtest.h>

namespace qv::agent {
namespace {

namespace json = boost::json;

// The same instant as the "StartedAt" text used below. The two must change together, or the times
// since start in the state table would no longer hold.
constexpr std::int64_t kStarted = 1700000000000;  // 2023-11-14T22:13:20Z

// Both arguments are pasted into the text as they are, so each must be a complete JSON object;
// json::parse throws on anything else.
json::object inspect(const char* state, const char* labels = "{}") {
  std::string text = std::string(R"({"Config":{"Image":"sha256:x","Labels":)") + labels + R"(},"State":)" +
                     state + R"(,"HostConfig":{"NetworkMode":"qv-net-p"}})";
  return json::parse(text).as_object();
}

TEST(EngineTimeTest, ParsesTheEnginesTimeStamps) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  };
  // Fractions are cut to whole milliseconds, so .123456789 adds 123. An offset is taken off to
  // reach UTC: 00:13:20+02:00 is 22:13:20 on the day before. A missing zone, a space in place of
  // the T, or trailing text gives no value.
  const Case cases[] = {
      {"2023-11-14T22:13:20Z", kStarted},
      {"2023-11-14T22:13:20.5Z", kStarted + 500},
      {"2023-11-14T22:13:20.123456789Z", kStarted + 123},
      {"2023-11-15T00:13:20+02:00", kStarted},
      {"2023-11-14T21:13:20.000-01:00", kStarted},
      {"0001-01-01T00:00:00Z", std::nullopt},  // never started
      {"", std::nullopt},
      {"2023-11-14 22:13:20Z", std::nullopt},
      {"2023-11-14T22:13:20", std::nullopt},
      {"2023-11-14T22:13:20Zjunk", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseEngineTime(c.text), c.ms) << c.text;
}

TEST(ContainerStateTest, ReadinessNeedsRunningHealthAndSettlingTime) {
  const char* started = R"("StartedAt":"2023-11-14T22:13:20Z")";
  // Puts the common start time in front of the given fields. A comma is always added, so extra
  // must not be empty.
  auto state = [&](const std::string& extra) { return "{" + std::string(started) + "," + extra + "}"; };
  struct Case {
    const char* name;
    std::string state;
    const char* labels;
    std::int64_t sinceStartMs;
    bool running;
    bool ready;
    const char* health;
    std::optional<int> exitCode;
    std::optional<int> probePort;
  };
  // Without a health check a container counts as ready 3 seconds after its start: 2000 ms is too
  // early, 3000 ms is enough. A healthy check skips the wait, except for the discord-bot preset.
  // The exit code is reported only while the container is not running, so the 0 of a running one
  // is dropped. The probe port comes from the HTTP label, then the TCP label, then the preset;
  // 99999 is above 65535 and is passed over, which leaves 5432 for postgres.
  const std::vector<Case> cases = {
      {"2 s after start, no health check", state(R"("Running":true,"ExitCode":0)"), "{}", 2000, true, false,
       "none", std::nullopt, std::nullopt},
      {"3 s after start", state(R"("Running":true,"ExitCode":0)"), "{}", 3000, true, true, "none",
       std::nullopt, std::nullopt},
      {"healthy right away", state(R"("Running":true,"Health":{"Status":"healthy"})"), "{}", 10, true, true,
       "healthy", std::nullopt, std::nullopt},
      {"discord bot waits even when healthy", state(R"("Running":true,"Health":{"Status":"healthy"})"),
       R"({"quorvelin.preset":"discord-bot"})", 1000, true, false, "healthy", std::nullopt, std::nullopt},
      {"starting", state(R"("Running":true,"Health":{"Status":"starting"})"), "{}", 60000, true, false,
       "starting", std::nullopt, std::nullopt},
      {"unhealthy", state(R"("Running":true,"Health":{"Status":"unhealthy"})"), "{}", 60000, true, false,
       "unhealthy", std::nullopt, std::nullopt},
      {"odd health status counts as none", state(R"("Running":true,"Health":{"Status":"weird"})"), "{}",
       60000, true, true, "none", std::nullopt, std::nullopt},
      {"restarting is not running", state(R"("Running":true,"Restarting":true,"ExitCode":1)"), "{}", 60000,
       false, false, "none", 1, std::nullopt},
      {"exited", state(R"("Running":false,"ExitCode":137)"), "{}", 60000, false, false, "none", 137,
       std::nullopt},
      {"http port label is probed", state(R"("Running":true)"),
       R"({"quorvelin.http-port":"8080","quorvelin.tcp-probe":"25565"})", 5000, true, true, "none",
       std::nullopt, 8080},
      {"tcp probe when http is empty", state(R"("Running":true)"),
       R"({"quorvelin.http-port":"","quorvelin.tcp-probe":"25565"})", 5000, true, true, "none", std::nullopt,
       25565},
      {"template port when labels are not numbers", state(R"("Running":true)"),
       R"({"quorvelin.http-port":"x","quorvelin.tcp-probe":"99999","quorvelin.preset":"postgres"})", 5000,
       true, true, "none", std::nullopt, 5432},
      {"no probe when not ready yet", state(R"("Running":true)"), R"({"quorvelin.preset":"redis"})", 100,
       true, false, "none", std::nullopt, std::nullopt},
      {"no probe port for other templates", state(R"("Running":true)"), R"({"quorvelin.preset":"vps"})", 5000,
       true, true, "none", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The second argument stands for the current time, which places the check exactly sinceStartMs
    // after the start.
    StateAssessment a = assessState(inspect(c.state.c_str(), c.labels), kStarted + c.sinceStartMs);
    EXPECT_TRUE(a.state.exists) << c.name;
    EXPECT_EQ(a.state.running, c.running) << c.name;
    EXPECT_EQ(a.state.ready, c.ready) << c.name;
    EXPECT_EQ(a.state.health, c.health) << c.name;
    EXPECT_EQ(a.state.exitCode, c.exitCode) << c.name;
    EXPECT_EQ(a.probePort, c.probePort) << c.name;
    EXPECT_EQ(a.state.startedAt, std::optional<std::string>("2023-11-14T22:13:20Z")) << c.name;
  }
}

TEST(ContainerStateTest, MissingContainerAndNeverStarted) {
  // A default state describes a container that does not exist. Comparing the serialized text also
  // fixes the key order and shows that unset values are written as null, not left out.
  EXPECT_EQ(
      json::serialize(ContainerState{}.toJson()),
      R"({"exists":false,"running":false,"ready":false,"health":"none","startedAt":null,"exitCode":null})");
  StateAssessment created =
      assessState(inspect(R"({"Running":false,"ExitCode":0,"StartedAt":"0001-01-01T00:00:00Z"})"), kStarted);
  // The engine reports year 1 for a container that was never started. That becomes an empty start
  // time, yet the exit code of 0 is still passed on.
  EXPECT_FALSE(created.state.startedAt);
  EXPECT_EQ(created.state.exitCode, 0);
}

TEST(ContainerStateTest, ImageReferenceComesFromTheLabel) {
  // The label wins over "Config.Image", which holds only the identifier when the container was
  // created from one.
  EXPECT_EQ(imageReference(inspect("{}", R"({"quorvelin.image":"itzg/minecraft-server:java21"})")),
            "itzg/minecraft-server:java21");
  EXPECT_EQ(imageReference(inspect("{}")), "sha256:x") << "containers without the label";
}

}  // namespace
}  // namespace qv::agent
