// Engine answers that mean "nothing there" come back as values; every other failure still throws.
#include "docker/lookup.hpp"
#include "support/fake_docker.hpp"

#include <gtest/gtest.h>

namespace qv::agent {
namespace {

using qv::testing::FakeDocker;
using qv::testing::runSync;

// GoogleTest builds a new fixture for each test, so objects added to the fake and failures planned
// on it do not carry over.
class LookupTest : public ::testing::Test {
 protected:
  FakeDocker docker_;
};

// The form of "nothing" depends on the helper: an empty optional-like value for inspections, a
// null pointer for the archive, and false for removals and the stop, meaning that nothing was
// changed.
TEST_F(LookupTest, MissingObjectsAreEmptyAnswers) {
  EXPECT_FALSE(runSync(inspectContainerOrNull(docker_, "absent")));
  EXPECT_FALSE(runSync(inspectVolumeOrNull(docker_, "absent")));
  EXPECT_FALSE(runSync(inspectNetworkOrNull(docker_, "absent")));
  EXPECT_EQ(runSync(archiveOrNull(docker_, "absent", "/data")), nullptr);
  EXPECT_FALSE(runSync(removeContainerIfExists(docker_, "absent")));
  EXPECT_FALSE(runSync(removeVolumeIfExists(docker_, "absent")));
  EXPECT_FALSE(runSync(removeNetworkIfExists(docker_, "absent")));
  EXPECT_FALSE(runSync(stopIfRunning(docker_, "absent", 1)));
}

TEST_F(LookupTest, PresentObjectsAreFoundAndRemoved) {
  std::string id = docker_.addContainer("web", {}, true);
  docker_.addVolume("data");
  auto found = runSync(inspectContainerOrNull(docker_, "web"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->at("Id").as_string(), id);
  EXPECT_TRUE(runSync(stopIfRunning(docker_, "web", 1)));
  EXPECT_FALSE(runSync(stopIfRunning(docker_, "web", 1)));  // already stopped
  EXPECT_TRUE(runSync(removeContainerIfExists(docker_, "web")));
  EXPECT_TRUE(runSync(removeVolumeIfExists(docker_, "data")));
  // Asks the fake itself, since a true return alone would not show that the objects are gone.
  EXPECT_EQ(docker_.container("web"), nullptr);
  EXPECT_FALSE(docker_.hasVolume("data"));
}

// Any status but 404 is a failure the caller must see.
TEST_F(LookupTest, OtherFailuresStillThrow) {
  docker_.addContainer("web", {}, true);
  docker_.addVolume("data");
  struct Case {
    const char* op;
    std::function<void()> call;
  };
  // Each row pairs the fake's operation name, which failOn needs, with the helper that runs into
  // it. The objects exist, so the planned 500 is the only reason to fail.
  const Case cases[] = {
      {"inspectContainer", [&] { runSync(inspectContainerOrNull(docker_, "web")); }},
      {"inspectVolume", [&] { runSync(inspectVolumeOrNull(docker_, "data")); }},
      {"remove", [&] { runSync(removeContainerIfExists(docker_, "web")); }},
      {"removeVolume", [&] { runSync(removeVolumeIfExists(docker_, "data")); }},
      {"stop", [&] { runSync(stopIfRunning(docker_, "web", 1)); }},
  };
  for (const auto& c : cases) {
    // The last argument is how many calls fail. With 1, each planned failure is used up by its own
    // row and does not spill into the next.
    docker_.failOn(c.op, "", 500, 1);
    EXPECT_THROW(c.call(), docker::EngineError) << c.op;
  }
  // The failed removals must have left both objects in place.
  EXPECT_NE(docker_.container("web"), nullptr);
  EXPECT_TRUE(docker_.hasVolume("data"));
}

// Agents sharing an engine may remove the same leftover helper at once: the second is told 409.
TEST_F(LookupTest, AContainerAlreadyBeingRemovedIsNotAFailure) {
  docker_.addContainer("helper", {}, false);
  docker_.failOn("remove", "", 409, 1);
  EXPECT_FALSE(runSync(removeContainerIfExists(docker_, "helper")));
  // The tolerance for 409 is limited to containers: the same status on a volume is still an error.
  docker_.failOn("removeVolume", "", 409, 1);
  docker_.addVolume("data");
  EXPECT_THROW(runSync(removeVolumeIfExists(docker_, "data")), docker::EngineError);
}

TEST_F(LookupTest, ConnectAndDisconnectTolerateWhatIsAlreadySo) {
  docker_.addContainer("edge", {}, true);
  EXPECT_FALSE(runSync(connectUnlessConnected(docker_, "absent-net", "edge")));
  EXPECT_FALSE(runSync(disconnectIfConnected(docker_, "net", "absent")));
  // The network is as absent as it was above, but the engine now answers 409 instead of 404, and
  // that is not read as "nothing to connect to".
  docker_.failOn("connect", "", 409, 1);
  EXPECT_THROW(runSync(connectUnlessConnected(docker_, "absent-net", "edge")), docker::EngineError);
}

// Engines that refuse with a 500 word it their own way: what the engine shows decides.
TEST_F(LookupTest, ARefusalIsReadAgainstTheEnginesState) {
  docker_.addContainer("edge", {}, true);
  runSync(docker_.createNetwork(json::object{{"Name", "net"}}));
  runSync(docker_.createNetwork(json::object{{"Name", "spare"}}));
  // From here on edge is attached to net and not to spare. The checks below rely on that
  // difference: the same 500 must be forgiven or thrown depending on the network.
  EXPECT_TRUE(runSync(connectUnlessConnected(docker_, "net", "edge")));
  docker_.failOn("connect", "", 500, 1);
  EXPECT_FALSE(runSync(connectUnlessConnected(docker_, "net", "edge"))) << "already attached";
  docker_.failOn("connect", "", 500, 1);
  EXPECT_THROW(runSync(connectUnlessConnected(docker_, "spare", "edge")), docker::EngineError);
  docker_.failOn("disconnect", "", 500, 1);
  EXPECT_FALSE(runSync(disconnectIfConnected(docker_, "spare", "edge"))) << "never attached";
  // This disconnect fails, so edge remains on net, which the network removal below needs.
  docker_.failOn("disconnect", "", 500, 1);
  EXPECT_THROW(runSync(disconnectIfConnected(docker_, "net", "edge")), docker::EngineError);

  // Two failures for four removals. The first goes to net, which still has edge attached, giving
  // inUse; the second goes to spare, which is empty, so the error is thrown. The third call really
  // removes spare, and the fourth finds it missing.
  docker_.failOn("removeNetwork", "", 500, 2);
  EXPECT_EQ(runSync(removeNetworkUnlessInUse(docker_, "net")), NetworkRemoval::inUse);
  EXPECT_THROW(runSync(removeNetworkUnlessInUse(docker_, "spare")), docker::EngineError);
  EXPECT_EQ(runSync(removeNetworkUnlessInUse(docker_, "spare")), NetworkRemoval::removed);
  EXPECT_EQ(runSync(removeNetworkUnlessInUse(docker_, "spare")), NetworkRemoval::missing);
}

}  // namespace
}  // namespace qv::agent
