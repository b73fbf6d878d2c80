// The project engine against the private engine of scripts/test-services (run inside its network
// namespace): lifecycle, secret delivery, reconfiguration with rollback, recovery at start, the
// edge container and the network teardown. Storage runs in its non-production form (plain
// volumes), except for the quota helper test, which runs the helper in a fixture image.
#include "integration/agent/docker_client_fixture.hpp"
#include "integration/harness.hpp"
#include "model/names.hpp"
#include "projects/container_config.hpp"
#include "projects/projects.hpp"
#include "qv/crypto.hpp"
#include "storage/scripts.hpp"
#include "storage/storage.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace qv::agent {
namespace {

namespace json = boost::json;

using docker::testing::str;
using docker::testing::sync;

// Gives the message and status of the qv::Error an action throws, or "(no error)" and 0 when it
// succeeds. Engine errors are caught as well, since EngineError is a kind of Error; other
// exceptions pass through and fail the test.
template <class F>
std::pair<std::string, int> failureOf(F&& action) {
  try {
    action();
  } catch (const Error& e) {
    return {e.message(), e.status()};
  }
  return {"(no error)", 0};
}

// Gives each test its own project engine, state folder and random tag. Names contain the tag, so
// tests can share one container engine without meeting each other's objects. Projects are
// registered through newId and other containers in extraContainers_, and TearDown removes both.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* socket = std::getenv("DOCKER_SOCKET");
    // A failed check leaves SetUp before engine_ is set, and TearDown takes the null pointer as a
    // sign that there is nothing to remove.
    if (!socket || !*socket) FAIL() << "test services are not running (scripts/test-services start)";
    docker_ = docker::connectDocker(socket);
    const auto info = sync(docker_->info());
    // These tests create and destroy containers, volumes and networks, so they go on only if the
    // engine's registry settings name the local mirror. This keeps them off a developer's own
    // engine.
    ASSERT_NE(json::serialize(info.at("RegistryConfig")).find("127.0.0.1:5000"), std::string::npos)
        << "DOCKER_SOCKET is not the engine of scripts/test-services";
    tag_ = crypto::randomToken().substr(0, 10);
    config_.token = crypto::randomToken();
    config_.stateDir = tmp_.path() / "state";
    config_.publicBindIp = "127.0.0.1";
    config_.workloadNetwork = "qve-wl-" + tag_;
    engine_ = std::make_unique<Projects>(config_, docker_);
  }

  void TearDown() override {
    if (!engine_) return;
    for (const auto& id : ids_) {
      // Errors are caught for each project on its own, so one failed cleanup is reported and the
      // remaining projects are still destroyed.
      try {
        sync(engine_->lifecycle.destroyProject(id));
      } catch (const Error& e) {
        ADD_FAILURE() << "cleanup of " << id << " failed: " << e.message();
      }
    }
    for (const auto& name : extraContainers_) sync(docker_->remove(name));
  }

  // A project identifier of this test, destroyed at its end.
  std::string newId(const std::string& what) {
    // The identifier is recorded before anything is created, so a project that fails halfway is
    // cleaned up too. Destroying one that was never created is harmless.
    ids_.push_back("qve-" + tag_ + "-" + what);
    return ids_.back();
  }

  // A busybox project that sleeps, with its secrets delivered into the environment.
  ProjectSpec sleeper(const std::string& id, SecretMap secrets = {}) {
    ProjectSpec spec;
    spec.id = id;
    spec.image = "busybox:stable";
    spec.presetKey = "app";
    spec.cpuLimit = 0.5;
    spec.memLimitMb = 64;
    spec.command = std::vector<std::string>{"sleep", "600"};
    spec.env = {{"MODE", "first"}};
    spec.secrets = std::move(secrets);
    return spec;
  }

  // Only a 404 counts as absent. Other engine errors are thrown on, or a broken connection would
  // pass for a container that is gone.
  std::optional<json::object> inspect(const std::string& name) {
    try {
      return sync(docker_->inspectContainer(name));
    } catch (const docker::EngineError& e) {
      if (e.status() == 404) return std::nullopt;
      throw;
    }
  }

  // A command that fails shows in exitCode and does not throw, so callers have to check it when
  // the step matters.
  docker::ExecResult run(const std::string& container, std::vector<std::string> cmd) {
    docker::ExecOptions options;
    options.cmd = std::move(cmd);
    return sync(docker_->exec(container, options));
  }

  // Process 1's environment once the secrets wrapper has handed over to the program: until the
  // secrets file lands, process 1 is the wrapper polling for it.
  std::string envOf(const std::string& container) {
    // Gives up after about 10 seconds (100 times 100 ms) and then reads whatever environment is
    // there, so the caller's comparison fails and not the helper. The script is one argument of
    // process 1 and can be found whole in its command line.
    for (int i = 0; i < 100; ++i) {
      const std::string cmdline = run(container, {"cat", "/proc/1/cmdline"}).out;
      if (cmdline.find(kSecretsWrapperScript) == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto result = run(container, {"cat", "/proc/1/environ"});
    // Entries in environ end with a zero byte. Turned into line feeds, they let a test match a
    // whole entry such as MODE=second and its end, so a longer value does not match.
    std::replace(result.out.begin(), result.out.end(), '\0', '\n');
    return result.out;
  }

  // Gives 200 when the object exists, otherwise the engine's error status. The kind must be
  // volume, network or container: another word makes no request and yields 200.
  int statusOf(const std::string& what, const std::string& name) {
    try {
      if (what == "volume") sync(docker_->inspectVolume(name));
      if (what == "network") sync(docker_->inspectNetwork(name));
      if (what == "container") sync(docker_->inspectContainer(name));
    } catch (const docker::EngineError& e) {
      return e.status();
    }
    return 200;
  }

  // Members are destroyed in reverse order, so engine_ goes before the Docker client, the
  // configuration and the temporary folder declared above it.
  qv::testing::TempDir tmp_;
  AgentConfig config_;
  std::shared_ptr<docker::Docker> docker_;
  std::unique_ptr<Projects> engine_;
  std::string tag_;
  std::vector<std::string> ids_;
  std::vector<std::string> extraContainers_;
};

TEST_F(EngineTest, CreatesAProjectWhoseSecretsNeverReachTheEngine) {
  const std::string id = newId("web");
  // The quote, the space and the dollar sign would each be changed by a shell if the secrets file
  // were not quoted properly.
  ProjectSpec spec = sleeper(id, {{"API_KEY", "s3cr'et $value"}});
  spec.image = "nginx:alpine";
  // Without a command of its own the project runs the image's, which here is the web server that
  // answers on port 80.
  spec.command.reset();
  std::uint16_t port = qv::test::freePort();
  spec.ports = {{80, port}};
  std::string containerId = sync(engine_->lifecycle.createProject(spec));

  json::object info = *inspect(names::container(id));
  EXPECT_EQ(str(info.at("Id")), containerId);
  // The search stops before the quote in the value, because escaping could change the text from
  // there on and hide a leak.
  EXPECT_EQ(json::serialize(info).find("s3cr"), std::string::npos)
      << "no secret in the engine's configuration";
  EXPECT_EQ(str(info.at("Config").at("Labels").at("quorvelin.secrets")), "true");
  // Inside single quotes the shell expands nothing, so $value stays as it is. The quote itself is
  // written by closing the string, adding an escaped quote and opening the string again.
  EXPECT_EQ(run(containerId, {"cat", "/run/secrets/.env"}).out, "API_KEY='s3cr'\\''et $value'\n");
  std::string env = envOf(containerId);
  EXPECT_NE(env.find("API_KEY=s3cr'et $value\n"), std::string::npos) << env;
  EXPECT_NE(env.find("QUORVELIN_SECRETS_REQUIRED=1\n"), std::string::npos) << env;
  // The secrets are also kept in the state folder, where the engine can find them when they have
  // to be delivered again.
  EXPECT_TRUE(std::filesystem::exists(config_.stateDir / (id + ".secrets")));

  // A created container need not be serving yet. The readiness flag and the page request below
  // depend on this wait.
  sync(engine_->observation.waitUntilReady(id));
  ContainerState state = sync(engine_->observation.getState(id));
  EXPECT_TRUE(state.running && state.ready);
  EXPECT_TRUE(state.startedAt);
  auto page = qv::test::request(port, boost::beast::http::verb::get, "/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("It works"), std::string::npos) << "published on PUBLIC_BIND_IP";

  // Creating again keeps the container as it is.
  ProjectSpec other = sleeper(id);
  // The second specification asks for busybox and has no secrets. The same container Id and the
  // old image label show that createProject does not apply changes to an existing project; that is
  // the work of reconfigureProject.
  EXPECT_EQ(sync(engine_->lifecycle.createProject(other)), containerId);
  EXPECT_EQ(str(inspect(names::container(id))->at("Config").at("Labels").at("quorvelin.image")),
            "nginx:alpine");

  sync(engine_->lifecycle.stopProject(id));
  sync(engine_->lifecycle.stopProject(id));  // stopping a stopped container is fine
  state = sync(engine_->observation.getState(id));
  EXPECT_FALSE(state.running);
  EXPECT_TRUE(state.exitCode);
  sync(engine_->lifecycle.startProject(id));
  EXPECT_EQ(run(containerId, {"cat", "/run/secrets/.env"}).exitCode, 0) << "delivered again after the start";
  sync(engine_->lifecycle.startProject(id));  // starting a running one only redelivers

  ProjectUsage usage = sync(engine_->observation.projectUsage(id));
  // Docker counts only restarts made by its restart policy, so the stop and start above leave the
  // number at 0.
  EXPECT_EQ(usage.restartCount, 0);
  EXPECT_TRUE(usage.startedAt);

  sync(engine_->lifecycle.destroyProject(id));
  // The project is already gone, so TearDown need not destroy it again.
  ids_.clear();
  EXPECT_EQ(statusOf("container", names::container(id)), 404);
  EXPECT_EQ(statusOf("volume", names::volume(id)), 404);
  EXPECT_EQ(statusOf("network", names::network(id)), 404);
  EXPECT_FALSE(std::filesystem::exists(config_.stateDir / (id + ".secrets")));
  sync(engine_->lifecycle.destroyProject(id));  // nothing left to remove
}

TEST_F(EngineTest, AFailingReplacementIsRolledBack) {
  const std::string id = newId("rollback");
  std::string original = sync(engine_->lifecycle.createProject(sleeper(id, {{"TOKEN", "one"}})));
  ASSERT_EQ(run(original, {"sh", "-c", "echo keep > /data/keep.txt"}).exitCode, 0);

  // Without secrets: a wrapper waiting for its secret file after the engine's restart would look running.
  ProjectSpec broken = sleeper(id);
  // The replacement spoils the shared data before it exits, so putting the old container back is
  // not enough: the volume must be restored from its snapshot as well.
  broken.command = std::vector<std::string>{"sh", "-c", "echo broken > /data/keep.txt; exit 1"};
  auto [message, status] = failureOf([&] { sync(engine_->reconfiguration.reconfigureProject(broken)); });
  EXPECT_EQ(message, "The replacement workload did not become ready.");

  json::object info = *inspect(names::container(id));
  EXPECT_EQ(str(info.at("Id")), original) << "the retained container is back under its name";
  EXPECT_TRUE(info.at("State").at("Running").as_bool());
  EXPECT_EQ(run(original, {"cat", "/data/keep.txt"}).out, "keep\n") << "the snapshot was restored";
  EXPECT_NE(envOf(original).find("TOKEN=one\n"), std::string::npos);
  EXPECT_EQ(run(original, {"cat", "/run/secrets/.env"}).out, "TOKEN='one'\n");
  // The failed specification had no secrets, so finding the old token shows that the store was
  // rolled back too, not only the file in the container.
  EXPECT_EQ(engine_->secrets.read(id), (SecretMap{{"TOKEN", "one"}}));
  // The saved secrets, the retained container and the snapshot volume exist only during a
  // reconfiguration. One left behind could be taken for an interrupted operation at the next
  // start.
  EXPECT_FALSE(engine_->secrets.exists(id + "-previous"));
  EXPECT_FALSE(inspect(names::retained(id, true)));
  EXPECT_EQ(statusOf("volume", names::volume(id + "-reconfigure")), 404);
}

TEST_F(EngineTest, AReplacementKeepsTheDataAndRemovesTheOldContainer) {
  const std::string id = newId("replace");
  std::string original = sync(engine_->lifecycle.createProject(sleeper(id)));
  ASSERT_EQ(run(original, {"sh", "-c", "echo data > /data/file.txt"}).exitCode, 0);
  ProjectSpec next = sleeper(id);
  next.env = {{"MODE", "second"}};
  std::string replacement = sync(engine_->reconfiguration.reconfigureProject(next));
  EXPECT_NE(replacement, original);
  // Looked up by Id and not by name, since the name now belongs to the replacement.
  EXPECT_EQ(statusOf("container", original), 404);
  EXPECT_NE(envOf(replacement).find("MODE=second\n"), std::string::npos);
  EXPECT_EQ(run(replacement, {"cat", "/data/file.txt"}).out, "data\n");
  EXPECT_EQ(statusOf("volume", names::volume(id + "-reconfigure")), 404) << "the snapshot is discarded";
  EXPECT_FALSE(engine_->secrets.exists(id + "-previous"));

  // A pull that fails leaves the project as it was.
  ProjectSpec unpullable = sleeper(id);
  unpullable.image = "qv-fixture/broken:1";
  // The fixture image has a spoilt layer, so its pull fails partway. The running container must
  // keep its Id and its name, with no retained copy beside it.
  EXPECT_NE(failureOf([&] { sync(engine_->reconfiguration.reconfigureProject(unpullable)); }).first,
            "(no error)");
  EXPECT_EQ(str(inspect(names::container(id))->at("Id")), replacement);
  EXPECT_FALSE(inspect(names::retained(id, true)));
}

TEST_F(EngineTest, RecoveryAtStartRestoresARetainedContainer) {
  const std::string id = newId("crash");
  std::string original = sync(engine_->lifecycle.createProject(sleeper(id, {{"TOKEN", "kept"}})));
  // The state a crash in the middle of a reconfiguration leaves behind.
  engine_->secrets.save(id + "-previous", {{"TOKEN", "kept"}});
  // The current secrets are those of the unfinished change, while the copy saved under -previous
  // belongs to the container that was set aside.
  engine_->secrets.save(id, {{"TOKEN", "new"}});
  sync(docker_->rename(original, names::retained(id, true)));
  // Stands for the half-made replacement: it holds the project's name and carries the project's
  // label, so recovery may treat it as its own and remove it. It is never started.
  json::object impostor{{"Image", "busybox:stable"},
                        {"Cmd", json::array{"sleep", "600"}},
                        {"Labels", {{"quorvelin.project", id}}}};
  sync(docker_->createContainer(names::container(id), impostor));

  sync(engine_->reconciler.recoverInterruptedOperations());
  json::object info = *inspect(names::container(id));
  EXPECT_EQ(str(info.at("Id")), original);
  EXPECT_TRUE(info.at("State").at("Running").as_bool());
  EXPECT_FALSE(inspect(names::retained(id, true)));
  // The secrets go back together with the container they belong to; the new ones would not fit the
  // restored program.
  EXPECT_EQ(engine_->secrets.read(id), (SecretMap{{"TOKEN", "kept"}}));
  EXPECT_FALSE(engine_->secrets.exists(id + "-previous"));
}

TEST_F(EngineTest, AContainerOfAnotherOwnerIsNeverTouched) {
  const std::string id = newId("foreign");
  // The name is the one the project would use, but the label names another owner. Ownership must
  // therefore be decided by the label and not by the name.
  json::object foreign{{"Image", "busybox:stable"},
                       {"Cmd", json::array{"sleep", "600"}},
                       {"Labels", {{"quorvelin.project", "someone-else"}}}};
  sync(docker_->pull("busybox:stable"));
  std::string foreignId = sync(docker_->createContainer(names::container(id), foreign));
  // Kept by Id, because the container is renamed at the end of the test and its first name would
  // no longer find it.
  extraContainers_.push_back(foreignId);
  auto [message, status] = failureOf([&] { sync(engine_->lifecycle.createProject(sleeper(id))); });
  EXPECT_EQ(message, "Container ownership mismatch");
  // Reset and destroy remove containers, so they have to make the same ownership check as create
  // before they touch anything.
  EXPECT_EQ(failureOf([&] { sync(engine_->lifecycle.resetProject(sleeper(id))); }).first,
            "Container ownership mismatch");
  EXPECT_EQ(failureOf([&] { sync(engine_->lifecycle.destroyProject(id)); }).first,
            "Container ownership mismatch");
  EXPECT_EQ(str(inspect(names::container(id))->at("Id")), foreignId);
  // Frees the project's name. Otherwise TearDown, which destroys every registered identifier,
  // would meet the foreign container and report an ownership mismatch.
  sync(docker_->rename(foreignId, "qve-" + tag_ + "-moved"));
}

TEST_F(EngineTest, ResetStartsOverWithEmptyData) {
  const std::string id = newId("reset");
  std::string original = sync(engine_->lifecycle.createProject(sleeper(id)));
  ASSERT_EQ(run(original, {"sh", "-c", "echo old > /data/file.txt"}).exitCode, 0);
  std::string fresh = sync(engine_->lifecycle.resetProject(sleeper(id)));
  EXPECT_NE(fresh, original);
  // test -e exits with a code other than 0 when the file is absent, so the volume was emptied and
  // not just attached to the new container.
  EXPECT_NE(run(fresh, {"test", "-e", "/data/file.txt"}).exitCode, 0);
}

TEST_F(EngineTest, SecretsAreRedeliveredAndUsageIsReported) {
  const std::string id = newId("usage");
  std::string containerId = sync(engine_->lifecycle.createProject(sleeper(id, {{"TOKEN", "abc"}})));
  // Removes the delivered file while the container keeps running. The reconciler has to write it
  // again from the stored secrets, without a restart.
  ASSERT_EQ(run(containerId, {"rm", "/run/secrets/.env"}).exitCode, 0);
  sync(engine_->reconciler.reconcileSecrets());
  EXPECT_EQ(run(containerId, {"cat", "/run/secrets/.env"}).out, "TOKEN='abc'\n");

  std::vector<ContainerUsage> rows = sync(engine_->observation.containerStats());
  // The statistics can cover other containers on the same engine, so the row is looked up by
  // project. Its 64 MB limit is the one set by sleeper.
  auto row =
      std::find_if(rows.begin(), rows.end(), [&](const ContainerUsage& r) { return r.projectId == id; });
  ASSERT_NE(row, rows.end());
  EXPECT_TRUE(row->running);
  EXPECT_EQ(row->memLimitMb, 64);
  HostStats host = sync(engine_->observation.hostStats());
  EXPECT_GT(host.cores, 0);
  EXPECT_GE(host.containersRunning, 1);
  EXPECT_FALSE(host.provisioningError) << "outside production mode";

  // The project exists but has the preset app, so the command is refused with 400. A project
  // without a container gets 404 instead, as the next check shows.
  EXPECT_EQ(failureOf([&] { sync(engine_->access.runConsoleCommand(id, "list")); }),
            (std::pair<std::string, int>{"console commands are only supported for Java Minecraft", 400}));
  EXPECT_EQ(failureOf([&] { sync(engine_->access.runConsoleCommand(newId("absent"), "list")); }),
            (std::pair<std::string, int>{"container not found", 404}));
}

TEST_F(EngineTest, TheEdgeContainerJoinsProjectNetworksAndDoesNotBlockTheirRemoval) {
  const std::string edge = "qve-" + tag_ + "-edge";
  json::object body{{"Image", "busybox:stable"}, {"Cmd", json::array{"sleep", "600"}}};
  sync(docker_->pull("busybox:stable"));
  extraContainers_.push_back(sync(docker_->createContainer(edge, body)));
  sync(docker_->start(edge));
  config_.caddyContainer = edge;
  // SetUp built the engine before the edge container had a name, so it is built again from the
  // changed configuration.
  engine_ = std::make_unique<Projects>(config_, docker_);

  const std::string id = newId("edge");
  sync(engine_->lifecycle.createProject(sleeper(id)));
  json::object network = sync(docker_->inspectNetwork(names::network(id)));
  // Creating the project must connect the edge container by itself; the reconciler runs only after
  // this check.
  EXPECT_NE(json::serialize(network.at("Containers")).find(edge), std::string::npos);
  sync(engine_->networks.reconcileCaddyNetworks());  // already connected is fine

  // Docker refuses to remove a network that still has active endpoints, so the edge container has
  // to be disconnected first. It must survive this, since it serves other projects as well.
  sync(engine_->lifecycle.destroyProject(id));
  ids_.clear();
  EXPECT_EQ(statusOf("network", names::network(id)), 404);
  EXPECT_TRUE(inspect(edge)->at("State").at("Running").as_bool());
}

// Something left on the project network (an endpoint the engine still lists) is disconnected so
// the network goes with the project; the container behind it is not ours and keeps running.
TEST_F(EngineTest, DeleteRemovesANetworkThatStillHasAnEndpoint) {
  const std::string id = newId("stale");
  sync(engine_->lifecycle.createProject(sleeper(id)));
  const std::string leftover = "qve-" + tag_ + "-leftover";
  json::object body{{"Image", "busybox:stable"}, {"Cmd", json::array{"sleep", "600"}}};
  extraContainers_.push_back(sync(docker_->createContainer(leftover, body)));
  sync(docker_->start(leftover));
  sync(docker_->connect(names::network(id), leftover));
  // Makes sure the endpoint is really listed, by container Id, before the project is destroyed.
  // Without it the test could pass on a network that was already empty.
  ASSERT_NE(json::serialize(sync(docker_->inspectNetwork(names::network(id))).at("Containers"))
                .find(str(inspect(leftover)->at("Id"))),
            std::string::npos);

  sync(engine_->lifecycle.destroyProject(id));
  ids_.clear();
  EXPECT_EQ(statusOf("network", names::network(id)), 404);
  EXPECT_EQ(statusOf("container", names::container(id)), 404);
  // Only the connection may be cut: the container was not created by the project and must still be
  // running.
  EXPECT_TRUE(inspect(leftover)->at("State").at("Running").as_bool());
}

// Production storage on the test services' XFS mount, with the quota helper in a fixture image
// whose xfs_quota records its arguments: the real helper container (binds, capabilities,
// read-only root) runs the scripts under busybox, finds XFS, makes the storage device node from
// its own mount table, and registers the project number.
TEST_F(EngineTest, QuotaVolumesRunTheHelperContainer) {
  const char* xfs = std::getenv("QV_TEST_XFS");
  if (!xfs || !*xfs) GTEST_SKIP() << "no XFS mount (scripts/test-services could not make a loop device)";
  qv::testing::TempDir root(xfs);
  // A copy is changed, so the fixture's own engine stays outside production mode and only the
  // Storage object below uses quotas.
  AgentConfig config = config_;
  config.production = true;
  config.storageRoot = root.path();
  config.quotaHelperImage = "qv-fixture/quota:1";
  storage::Storage storage(config, docker_);
  // Not taken from newId, because no project is created. The test removes the volume and its
  // folder itself at the end.
  const std::string id = "qve-" + tag_ + "-quota";
  const std::string number = std::to_string(storage::projectNumber(id));
  const std::filesystem::path projects = config.storageRoot / "projects";

  sync(storage.ensureQuotaVolume(id, 5));
  json::object volume = sync(docker_->inspectVolume(names::volume(id)));
  // The volume has no storage of its own; it points at the project's folder on the XFS mount,
  // which is where the quota applies.
  EXPECT_EQ(str(volume.at("Options").at("device")), (projects / id).string());
  // The folder is named after the number and its file holds the project identifier, so the owner
  // of a number can be looked up.
  EXPECT_EQ(test::readFile(config.storageRoot / "quota-ids" / number / "owner"), id);
  // The order matters: the quota state is read, then the folder is given its project number, then
  // the limit is set on that number. Paths are as the helper sees them, so projects/<id> on the
  // host appears as /storage/<id>. The 5 passed above becomes 5g for both the soft and the hard
  // limit.
  EXPECT_EQ(test::readFile(projects / ".xfs_quota.log"),
            "-x -c state -p /storage\n"
            "-x -c project -s -p /storage/" +
                id + " " + number +
                " /storage\n"
                "-x -c limit -p bsoft=5g bhard=5g " +
                number + " /storage\n");

  // The engine's volume goes first, as it refers to the folder that deleteQuotaVolume then
  // removes.
  sync(docker_->removeVolume(names::volume(id), false));
  sync(storage.deleteQuotaVolume(id));
  EXPECT_FALSE(std::filesystem::exists(projects / id));
  // The number is given back along with the folder, so no record of the deleted project stays in
  // the register.
  EXPECT_FALSE(std::filesystem::exists(config.storageRoot / "quota-ids" / number));
}

TEST_F(EngineTest, TheWorkloadNetworkIsCreatedOnce) {
  sync(engine_->networks.ensureWorkloadNetwork());
  // The second call finds the network already there and must accept that without an error.
  sync(engine_->networks.ensureWorkloadNetwork());
  EXPECT_EQ(statusOf("network", config_.workloadNetwork), 200);
  // TearDown removes only projects and extra containers, so this network has to be removed here.
  sync(docker_->removeNetwork(config_.workloadNetwork));
}

}  // namespace
}  // namespace qv::agent
