// The decisions of reconfiguration rollback and of recovery at start, against the in-memory
// engine: which container ends up under the project's name, running or not, with which secrets,
// and what is left of snapshots and undo volumes.
#include "backups/installer.hpp"
#include "model/names.hpp"
#include "projects/projects.hpp"
#include "support/fake_docker.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace qv::agent {
namespace {

using qv::testing::FakeDocker;
using qv::testing::runSync;

constexpr const char* kId = "p1";

// Shared set-up for the rollback and recovery cases: a Projects object wired to an in-memory
// engine, with its state directory under a temporary directory. Tests drive the services through
// projects_ and judge the outcome by looking into docker_.
class ProjectRecoveryTest : public ::testing::Test {
 protected:
  // The configuration is filled in before Projects is built from it. The engine is shared with
  // Projects, so a failure injected through docker_ hits the calls the services make.
  ProjectRecoveryTest() : docker_(std::make_shared<FakeDocker>()) {
    config_.token = "a-test-credential-long-enough-to-pass";
    config_.stateDir = tmp_.path() / "state";
    projects_ = std::make_unique<Projects>(config_, docker_);
  }

  // The id is the same on each call, so a second spec with other secrets describes a change to the
  // same project, not a new one.
  static ProjectSpec spec(SecretMap secrets, bool startStopped = false) {
    ProjectSpec spec;
    spec.id = kId;
    spec.image = "busybox:stable";
    spec.presetKey = "app";
    spec.command = std::vector<std::string>{"sleep", "600"};
    spec.secrets = std::move(secrets);
    spec.startStopped = startStopped;
    return spec;
  }

  // Null when no container bears the project's name, which is why the tests assert on it before
  // dereferencing.
  const FakeDocker::Container* project() const { return docker_->container(names::container(kId)); }
  // A retained container's name also encodes whether it was running, so both variants have to be
  // looked up.
  bool hasRetained() const {
    return docker_->container(names::retained(kId, true)) || docker_->container(names::retained(kId, false));
  }
  // Calls made after the set-up, so a case sees only its own.
  std::size_t mark() const { return docker_->calls().size(); }
  // Compares whole recorded calls, such as "stop " followed by the container name, not fragments.
  // The start index must come from an earlier mark(), since an index past the end would make the
  // iterator invalid.
  bool calledSince(std::size_t from, const std::string& call) const {
    const auto& calls = docker_->calls();
    return std::find(calls.begin() + long(from), calls.end(), call) != calls.end();
  }

  // Declared first because the constructor derives the state directory from it, and so destroyed
  // last, after projects_ has gone.
  qv::testing::TempDir tmp_;
  AgentConfig config_;
  std::shared_ptr<FakeDocker> docker_;
  std::unique_ptr<Projects> projects_;
};

struct RollbackCase {
  // Becomes the suffix of the test's name, so it may hold only characters that GoogleTest accepts
  // there.
  const char* name;
  bool originalStopped;
  // A plain function pointer, so the lambdas in the table cannot capture; they receive the engine
  // as their argument.
  void (*breakReplacement)(FakeDocker&);
  // A fragment that the reported message must contain, not the whole message.
  const char* error;
};

class ReconfigurationRollbackTest : public ProjectRecoveryTest,
                                    public ::testing::WithParamInterface<RollbackCase> {};

// Whatever step fails, the original container is back under its name, as it was, with its
// secrets, and no snapshot is left behind.
TEST_P(ReconfigurationRollbackTest, PutsTheOriginalBackUnderItsName) {
  const RollbackCase& c = GetParam();
  std::string original =
      runSync(projects_->lifecycle.createProject(spec({{"TOKEN", "one"}}, c.originalStopped)));
  // The fault is armed after the original exists. Armed earlier, a failing start or create of the
  // same container name would already break the set-up.
  c.breakReplacement(*docker_);

  try {
    runSync(projects_->reconfiguration.reconfigureProject(spec({{"TOKEN", "two"}})));
    // FAIL() records the failure and returns from the test, so the state checks below run only
    // after an Error was caught.
    FAIL() << "the reconfiguration succeeded";
  } catch (const Error& e) {
    EXPECT_NE(e.message().find(c.error), std::string::npos) << e.message();
  }

  ASSERT_NE(project(), nullptr);
  // The original and its replacement share one name, so the engine's id is what tells them apart.
  EXPECT_EQ(project()->id, original);
  // With originalStopped true the container must be back but not running; a rollback that started
  // it regardless would fail here.
  EXPECT_EQ(project()->running, !c.originalStopped);
  EXPECT_FALSE(hasRetained());
  EXPECT_FALSE(docker_->hasVolume(names::volume(names::snapshotId(kId))));
  // The request carried TOKEN=two, so reading "one" shows that the saved secrets were rolled back
  // along with the container.
  EXPECT_EQ(projects_->secrets.read(kId), (SecretMap{{"TOKEN", "one"}}));
  // Comparing the full list also catches a stray container under some name the checks above do not
  // ask for.
  EXPECT_EQ(docker_->containerNames(), std::vector<std::string>{names::container(kId)});
}

// The rows break different steps: the pull, the snapshot copy, the creation, the start, and a
// start that succeeds but whose process exits with code 1. The last lambda turns a row into a test
// name ending, for example, in "/SnapshotFails".
INSTANTIATE_TEST_SUITE_P(
    Failures, ReconfigurationRollbackTest,
    ::testing::Values(RollbackCase{"ReplacementFailsToStart", false,
                                   [](FakeDocker& d) { d.failOn("start", names::container(kId)); },
                                   "injected start failure"},
                      RollbackCase{"ReplacementCannotBeCreated", false,
                                   [](FakeDocker& d) { d.failOn("createContainer", names::container(kId)); },
                                   "injected createContainer failure"},
                      RollbackCase{"ReplacementExitsAtOnce", false,
                                   [](FakeDocker& d) { d.exitOnStart(names::container(kId), 1); },
                                   "not running"},
                      RollbackCase{"SnapshotFails", false,
                                   [](FakeDocker& d) { d.execExitCode("cp -a /vol/. /snapshot", 1); },
                                   "original data has been retained"},
                      RollbackCase{"StoppedOriginalStaysStopped", true,
                                   [](FakeDocker& d) { d.failOn("start", names::container(kId)); },
                                   "injected start failure"},
                      RollbackCase{"PullFailsBeforeAnythingMoves", false,
                                   [](FakeDocker& d) { d.failOn("pull", ""); }, "injected pull failure"}),
    [](const auto& info) { return std::string(info.param.name); });

// The counterpart of the rollback cases: with no fault injected, the new container and the new
// secrets must win.
TEST_F(ProjectRecoveryTest, AcceptedReplacementTakesTheNameAndLeavesNothingBehind) {
  std::string original = runSync(projects_->lifecycle.createProject(spec({{"TOKEN", "one"}})));
  std::string replacement = runSync(projects_->reconfiguration.reconfigureProject(spec({{"TOKEN", "two"}})));

  EXPECT_NE(replacement, original);
  ASSERT_NE(project(), nullptr);
  EXPECT_EQ(project()->id, replacement);
  EXPECT_TRUE(project()->running);
  // Looked up by id here, because the name now belongs to the replacement.
  EXPECT_EQ(docker_->container(original), nullptr);
  EXPECT_FALSE(hasRetained());
  EXPECT_FALSE(docker_->hasVolume(names::volume(names::snapshotId(kId))));
  EXPECT_EQ(projects_->secrets.read(kId), (SecretMap{{"TOKEN", "two"}}));
  // The secrets of the old configuration must not linger under the "p1-previous" key either.
  EXPECT_FALSE(projects_->secrets.exists(std::string(kId) + "-previous"));
}

// What a crash in the middle of a reconfiguration leaves, and what the next start makes of it.
struct LeftoverCase {
  const char* name;
  // Goes into the retained container's name and is also the running state expected after recovery.
  bool retainedWasRunning;
  bool halfMadeReplacement;
};

class StartupRecoveryTest : public ProjectRecoveryTest, public ::testing::WithParamInterface<LeftoverCase> {};

TEST_P(StartupRecoveryTest, RestoresTheRetainedContainer) {
  const LeftoverCase& c = GetParam();
  json::object labels{{std::string(names::kProjectLabel), kId}};
  // The crash stopped everything; the name says whether it ran before.
  std::string retained = docker_->addContainer(names::retained(kId, c.retainedWasRunning), labels, false);
  // The half-made replacement occupies the project's own name, so recovery has to clear it away
  // before the retained container can take that name. The id check below tells the two apart.
  if (c.halfMadeReplacement) docker_->addContainer(names::container(kId), labels, false);
  docker_->addVolume(names::volume(kId));
  // The label value ties the snapshot volume to project p1.
  docker_->addVolume(names::volume(names::snapshotId(kId)), {{"quorvelin.reconfigure", kId}});

  runSync(projects_->reconciler.recoverInterruptedOperations());

  ASSERT_NE(project(), nullptr);
  EXPECT_EQ(project()->id, retained);
  // The container was added as not running, so a true here means recovery started it, going by its
  // name.
  EXPECT_EQ(project()->running, c.retainedWasRunning);
  EXPECT_FALSE(hasRetained());
  EXPECT_FALSE(docker_->hasVolume(names::volume(names::snapshotId(kId))));
  // Recovery must drop the snapshot but keep the project's own data volume.
  EXPECT_TRUE(docker_->hasVolume(names::volume(kId)));
  // The data went back from the snapshot before the container did.
  auto restored = std::find_if(docker_->execs().begin(), docker_->execs().end(), [](const std::string& line) {
    return line.find("/snapshot/complete") != line.npos;
  });
  EXPECT_NE(restored, docker_->execs().end());
}

// The four rows are the full cross product of the two flags.
INSTANTIATE_TEST_SUITE_P(Leftovers, StartupRecoveryTest,
                         ::testing::Values(LeftoverCase{"RunningWithHalfMadeReplacement", true, true},
                                           LeftoverCase{"RunningAlone", true, false},
                                           LeftoverCase{"StoppedWithHalfMadeReplacement", false, true},
                                           LeftoverCase{"StoppedAlone", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Here a container holds the project's name and no retained one exists, so the snapshot is a mere
// leftover. Recovery must remove it without replacing or stopping the running container.
TEST_F(ProjectRecoveryTest, SnapshotOfAnAcceptedReplacementIsDroppedAndTheProjectLeftAlone) {
  std::string current = runSync(projects_->lifecycle.createProject(spec({})));
  docker_->addVolume(names::volume(names::snapshotId(kId)), {{"quorvelin.reconfigure", kId}});
  const std::size_t from = mark();

  runSync(projects_->reconciler.recoverInterruptedOperations());

  EXPECT_FALSE(docker_->hasVolume(names::volume(names::snapshotId(kId))));
  ASSERT_NE(project(), nullptr);
  EXPECT_EQ(project()->id, current);
  EXPECT_TRUE(project()->running);
  EXPECT_FALSE(calledSince(from, "stop " + names::container(kId)));
}

// An archive installation interrupted by a crash: the undo volume's marks decide between putting
// the original data back and keeping what was committed.
struct ArchiveCase {
  const char* name;
  bool pending;  // the data was being replaced
  bool resume;   // the project ran before the installation stopped it
  // Expected result: the original data is copied back from the undo volume.
  bool rolledBack;
  // Expected result: the project's container is stopped during recovery.
  bool stoppedForIt;
};

class ArchiveRecoveryTest : public ProjectRecoveryTest, public ::testing::WithParamInterface<ArchiveCase> {};

TEST_P(ArchiveRecoveryTest, UndoVolumeDecidesAndIsRemoved) {
  const ArchiveCase& c = GetParam();
  auto installer = std::make_shared<backups::ArchiveInstaller>(projects_->lifecycle, projects_->observation,
                                                               projects_->storage, docker_);
  // The installer has to be registered with storage before recovery runs, as this is how the test
  // connects it to the reconciler's pass.
  projects_->storage.setArchiveRecovery(installer);
  runSync(projects_->lifecycle.createProject(spec({})));
  docker_->addVolume(names::volume(std::string(kId) + "-undo"), {{"quorvelin.undo", kId}});
  // The exit codes follow the shell's file test: 0 means the mark exists, 1 that it does not. For
  // pending = true the check therefore yields 0.
  docker_->execExitCode("-f /undo/pending", c.pending ? 0 : 1);
  docker_->execExitCode("-f /undo/resume", c.resume ? 0 : 1);
  // Taken after the set-up, so that a stop is counted only if recovery asked for it.
  const std::size_t from = mark();

  runSync(projects_->reconciler.recoverInterruptedOperations());

  EXPECT_FALSE(docker_->hasVolume(names::volume(std::string(kId) + "-undo")));
  auto copiedBack = std::find_if(
      docker_->execs().begin(), docker_->execs().end(),
      [](const std::string& line) { return line.find("qv_replace /undo/original /vol") != line.npos; });
  EXPECT_EQ(copiedBack != docker_->execs().end(), c.rolledBack);
  EXPECT_EQ(calledSince(from, "stop " + names::container(kId)), c.stoppedForIt);
  ASSERT_NE(project(), nullptr);
  // Running is right in both rows: the pending one is stopped and resumed, the committed one is
  // not stopped at all.
  EXPECT_TRUE(project()->running);
}

INSTANTIATE_TEST_SUITE_P(Marks, ArchiveRecoveryTest,
                         ::testing::Values(ArchiveCase{"PendingIsRolledBackAndResumed", true, true, true,
                                                       true},
                                           ArchiveCase{"CommittedIsKept", false, false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::agent
