#include "backups/installer.hpp"

#include "docker/engine_util.hpp"
#include "files/archive.hpp"
#include "files/git.hpp"
#include "files/tar.hpp"
#include "model/names.hpp"
#include "model/spec.hpp"
#include "qv/crypto.hpp"
#include "qv/deadline.hpp"
#include "qv/log.hpp"
#include "storage/scripts.hpp"

namespace qv::agent::backups {

namespace {

using storage::HelperMount;
using storage::HelperOptions;
using storage::VolumeHelper;

constexpr std::string_view kUndoLabel = "quorvelin.undo";
constexpr std::string_view kStageLabel = "quorvelin.stage";
// The path as a stage helper sees it, with the volume mounted at /vol; fillStage cuts that prefix
// off where it needs the path relative to the volume's root.
constexpr std::string_view kFilesDir = "/vol/.quorvelin-filebrowser/files";

// The directory arrives as $1. It is created first, so a tree that lacks it can still be cleared;
// qv_clear comes from the functions put in front.
std::string clearTargetScript() {
  return storage::replaceFunctions() + "mkdir -p \"$1\"\nqv_clear \"$1\"\n";
}

// Only a reconfiguration converts a legacy container's separate volumes; starting does not.
constexpr std::string_view kLegacyRefusal =
    "Reconfigure the project to convert its File Browser storage, then try again.";
constexpr std::string_view kNeedsRollback = "[ ! -f /undo/committed ] && [ -f /undo/pending ]\n";
constexpr std::string_view kNeedsResume = "[ ! -f /undo/committed ] && [ -f /undo/resume ]\n";
constexpr std::string_view kRemoveStale = "for qv_path; do rm -f -- \"/vol/$qv_path\"; done\n";
constexpr std::string_view kListLinks = "cd /vol\nfind . -type l -print0\n";

// `find -print0` output ("./a/b\0...") as normalised volume-relative paths.
std::set<std::string> volumeLinks(std::string_view listing) {
  std::set<std::string> links;
  while (!listing.empty()) {
    const auto end = listing.find('\0');
    std::string_view path = listing.substr(0, end);
    listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
    if (path.starts_with("./")) path.remove_prefix(2);
    if (!path.empty()) links.insert(files::normaliseRelative(path));
  }
  return links;
}

// An explicit request wins over the container's label, and 10 is the answer when neither gives a
// usable size.
int storageOf(const std::optional<json::object>& inspect, std::optional<int> requested) {
  if (requested) return *requested;
  if (inspect) {
    std::string label = inspectLabel(*inspect, names::kStorageLabel);
    int value = 0;
    for (char c : label) {
      // The bound is tested before multiplying, so value stays near a million at most and cannot
      // overflow. "50" goes 5, then 50; "12a" gives 10; an empty label leaves 0, which fails the
      // range test below and also gives 10.
      if (c < '0' || c > '9' || value > 100000) return 10;
      value = value * 10 + (c - '0');
    }
    if (value >= 1 && value <= 2000) return value;
  }
  return 10;
}

}  // namespace

struct ArchiveInstaller::Plan {
  std::string id;
  InstallOptions options;
  std::optional<json::object> container;
  int sizeGb = 10;
  bool fileBrowser = false;
  bool running = false;
  std::uint64_t limit = 0;
  std::string stageVolume;
  // The symbolic links already in the volume (or in the data copied into the stage), which a
  // merged archive must not use.
  std::set<std::string> volumeLinks;
  std::optional<VolumeHelper> stage, live;
  // undoWritten is set before the first script that may leave a marker in the undo volume:
  // until then it is known to be empty, and its removal needs no rollback.
  bool undoCreated = false, undoWritten = false, committed = false;
  // The live side's failure, kept until the staging side beside it has ended: bothOf would
  // cancel that side half way (a helper created but not yet known) if it were thrown there.
  std::exception_ptr liveFailure;
  std::exception_ptr arrivalFailure;
};

namespace {

awaitable<void> startStage(std::shared_ptr<docker::Docker> docker, storage::Images* images,
                           std::shared_ptr<ArchiveInstaller::Plan> plan) {
  HelperOptions options{plan->stageVolume, {}};
  VolumeHelper started = co_await VolumeHelper::start(std::move(docker), *images, std::move(options));
  plan->stage.emplace(std::move(started));
}

// Beside the live side's start; it keeps its failure instead of throwing, so bothOf cancels
// neither side half way.
awaitable<void> awaitArrival(PendingArchive* pending, std::shared_ptr<ArchiveInstaller::Plan> plan) {
  try {
    co_await pending->arrive();
  } catch (...) {
    plan->arrivalFailure = std::current_exception();
  }
}

awaitable<void> removeStage(std::shared_ptr<docker::Docker> docker, storage::Storage* storage,
                            std::shared_ptr<ArchiveInstaller::Plan> plan, std::string stageId) {
  if (plan->stage) co_await plan->stage->remove();
  try {
    co_await removeVolumeIfExists(*docker, plan->stageVolume);
    co_await storage->deleteQuotaVolume(stageId);
  } catch (const std::exception& e) {
    qv::log::line("files", "could not remove staging volume " + stageId + ": " + e.what());
  }
}

}  // namespace

// The staging side (its volume and helper) and the live side (the project and undo volumes,
// an interrupted installation's rollback, the live helper) are made side by side, and taken
// down side by side.
awaitable<void> ArchiveInstaller::installArchive(std::string id, ByteSource& tar, InstallOptions options) {
  co_await install(std::move(id), tar, std::move(options), nullptr);
}

awaitable<void> ArchiveInstaller::installArchive(std::string id, ByteSource& tar, InstallOptions options,
                                                 PendingArchive& pending) {
  co_await install(std::move(id), tar, std::move(options), &pending);
}

awaitable<void> ArchiveInstaller::install(std::string id, ByteSource& tar, InstallOptions options,
                                          PendingArchive* pending) {
  checkProjectId(id);
  auto plan = std::make_shared<Plan>(Plan{id, std::move(options)});
  plan->container = co_await inspectContainerOrNull(*docker_, names::container(id));
  plan->sizeGb = storageOf(plan->container, plan->options.storageGb);
  plan->limit = std::uint64_t(plan->sizeGb) * files::kGiB;
  std::optional<Error> refusal;
  if (plan->container) {
    if (storage::Storage::isLegacyFileBrowser(*plan->container))
      refusal = Error(std::string(kLegacyRefusal), 409);
    plan->fileBrowser = inspectLabel(*plan->container, names::kLayoutLabel) == "1";
    plan->running = boolAt(*plan->container, {"State", "Running"});
  }
  if (!refusal && plan->running && !plan->options.sourceFiles)
    refusal = Error("Stop the project before replacing its files.", 409);
  if (refusal) {
    // A faulty archive is still reported first, as when it was checked before anything else.
    if (pending) co_await pending->arrive();
    throw *refusal;
  }
  if (!plan->fileBrowser && !plan->options.sourceFiles) {
    co_await installDirect(plan, tar, pending);
    co_return;
  }
  if (pending) co_await pending->arrive();
  std::string stageId = id + "-stage-" + crypto::randomToken().substr(0, 16);
  plan->stageVolume = names::volume(stageId);
  storage::Labels labels{{std::string(kStageLabel), id}};
  std::exception_ptr failure;
  try {
    co_await storage_.ensureQuotaVolume(stageId, plan->sizeGb, std::move(labels));
    co_await bothOf(startStage(docker_, &storage_.images(), plan), prepareLive(plan));
    if (plan->liveFailure) std::rethrow_exception(std::exchange(plan->liveFailure, nullptr));
    co_await runStaged(*plan, tar);
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    co_await bothOf(removeStage(docker_, &storage_, plan, stageId), removeLive(plan));
    if (plan->liveFailure) std::rethrow_exception(plan->liveFailure);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

awaitable<void> ArchiveInstaller::prepareLive(std::shared_ptr<Plan> plan) {
  try {
    co_await startLive(*plan);
  } catch (...) {
    plan->liveFailure = std::current_exception();
  }
}

awaitable<void> ArchiveInstaller::startLive(Plan& plan) {
  co_await storage_.ensureQuotaVolume(plan.id, plan.sizeGb);
  co_await recoverArchive(plan.id);
  storage::Labels labels{{std::string(kUndoLabel), plan.id}};
  co_await storage_.ensureQuotaVolume(plan.id + "-undo", plan.sizeGb, std::move(labels));
  plan.undoCreated = true;
  HelperOptions liveOptions{names::volume(plan.id), {}};
  liveOptions.extra.push_back(HelperMount{names::volume(plan.id + "-undo"), "/undo", false});
  if (!plan.stageVolume.empty())
    liveOptions.extra.push_back(HelperMount{plan.stageVolume, "/candidate", true});
  VolumeHelper started = co_await VolumeHelper::start(docker_, storage_.images(), std::move(liveOptions));
  plan.live.emplace(std::move(started));
}

// Neither a replacement nor a merge needs a copy of the current data beside the archive: once
// the journal holds that data and says the volume may be half replaced, the volume is emptied
// (for a replacement) and the checked archive is written straight into it, one write of its
// bytes; a merge may not pass through the symbolic links already in the volume. Any failure, or a kill at any
// point, is rolled back from the journal as for a staged installation.
awaitable<void> ArchiveInstaller::installDirect(std::shared_ptr<Plan> plan, ByteSource& tar,
                                                PendingArchive* pending) {
  std::exception_ptr failure;
  try {
    co_await startDirect(plan, pending);
    files::TarCheckOptions check{plan->options.stripVolume, plan->limit};
    if (!pending) {
      co_await journal(*plan, true);
    } else if (plan->options.replace) {
      std::vector<std::string> args(1, "/vol");
      co_await plan->live->mustSucceed(clearTargetScript(), std::move(args));
    }
    check.existingLinks = plan->volumeLinks;
    check.ownLinks = plan->options.ownArchive;
    files::CheckedTarSource checked(tar, check);
    co_await docker_->putArchive(plan->live->id(), "/vol", checked);
    co_await plan->live->mustSucceed("sync\ntouch /undo/committed\nsync\n");
    plan->committed = true;
    if (pending) co_await pending->committed();
  } catch (...) {
    failure = std::current_exception();
  }
  co_await removeLive(plan);
  if (!failure) failure = plan->liveFailure;
  if (failure) std::rethrow_exception(failure);
}

// An upload's helper starts and its journal is written while the archive arrives, so the
// upload waits for neither afterwards. Until the archive is written the volume is untouched:
// a refused archive drops the journal instead of rolling back to what is already there.
awaitable<void> ArchiveInstaller::startDirect(std::shared_ptr<Plan> plan, PendingArchive* pending) {
  if (!pending) {
    co_await startLive(*plan);
    co_return;
  }
  co_await bothOf(awaitArrival(pending, plan), prepareJournaled(plan));
  if (plan->arrivalFailure) {
    co_await dropJournal(*plan);
    std::rethrow_exception(plan->arrivalFailure);
  }
  if (plan->liveFailure) std::rethrow_exception(std::exchange(plan->liveFailure, nullptr));
}

awaitable<void> ArchiveInstaller::prepareJournaled(std::shared_ptr<Plan> plan) {
  try {
    co_await startLive(*plan);
    co_await journal(*plan, false);
  } catch (...) {
    plan->liveFailure = std::current_exception();
  }
}

// The current data into the undo volume, and `pending` after it; a replacement may empty the
// volume in the same step. A merge learns the links already in the volume, which it may not use.
awaitable<void> ArchiveInstaller::journal(Plan& plan, bool clear) {
  plan.undoWritten = true;
  if (plan.options.replace && clear) {
    co_await plan.live->mustSucceed(storage::journalAndClearScript());
  } else if (plan.options.replace) {
    co_await plan.live->mustSucceed(storage::journalScript());
  } else {
    std::string links = co_await plan.live->output(std::string(kListLinks) + storage::journalScript());
    plan.volumeLinks = volumeLinks(links);
  }
}

// Nothing was written to the volume yet: without `pending` the journal says nothing, and the
// undo volume goes without a rollback. Should this fail, the clean-up rolls back as usual.
awaitable<void> ArchiveInstaller::dropJournal(Plan& plan) {
  if (!plan.live || !plan.undoWritten) co_return;
  int code = 1;
  try {
    code = co_await plan.live->exitCode("rm -f /undo/pending\nsync\n");
  } catch (const std::exception& e) {
    qv::log::line("files", std::string("could not drop an unused journal: ") + e.what());
  }
  if (code == 0) plan.undoWritten = false;
}

awaitable<void> ArchiveInstaller::removeLive(std::shared_ptr<Plan> plan) {
  if (plan->live) co_await plan->live->remove();
  try {
    if (plan->undoCreated && !plan->undoWritten) co_await removeUndoVolume(plan->id);
    if (plan->undoCreated && plan->undoWritten) co_await finishUndo(plan->id, plan->committed);
  } catch (...) {
    plan->liveFailure = std::current_exception();
  }
}

awaitable<void> ArchiveInstaller::runStaged(Plan& plan, ByteSource& tar) {
  VolumeHelper& stage = *plan.stage;
  VolumeHelper& live = *plan.live;
  plan.undoWritten = true;
  if (plan.running) {
    co_await live.mustSucceed("touch /undo/resume\nsync\n");
    co_await lifecycle_.stopProject(plan.id);
  }
  co_await prepareStage(plan, stage, live);
  co_await fillStage(plan, stage, tar);
  co_await commit(plan, live);
  plan.committed = true;
}

// Merges and uploads into the file browser's files start from a copy of the current data.
awaitable<void> ArchiveInstaller::prepareStage(Plan& plan, VolumeHelper& stage, VolumeHelper& live) {
  bool copy = !plan.options.replace || (plan.fileBrowser && !plan.options.stripVolume);
  if (copy) {
    std::unique_ptr<ByteSource> current = co_await docker_->getArchive(live.id(), "/vol");
    files::TarCheckOptions check{true, plan.limit};
    check.ownLinks = true;  // the volume's own links, whatever they point to
    files::CheckedTarSource checked(*current, check);
    co_await docker_->putArchive(stage.id(), "/vol", checked);
    plan.volumeLinks = checked.checker().links();
  }
  if (plan.options.sourceFiles) co_await pruneManifest(*plan.options.sourceFiles, stage);
}

awaitable<void> ArchiveInstaller::fillStage(Plan& plan, VolumeHelper& stage, ByteSource& tar) {
  bool intoFiles = plan.fileBrowser && !plan.options.stripVolume;
  std::string target = intoFiles ? std::string(kFilesDir) : "/vol";
  if (intoFiles && plan.options.replace) {
    std::vector<std::string> args(1, target);
    co_await stage.mustSucceed(clearTargetScript(), std::move(args));
  }
  files::TarCheckOptions check{plan.options.stripVolume, plan.limit};
  check.ownLinks = plan.options.ownArchive;
  if (!plan.options.replace) {
    const std::string_view dir = intoFiles ? kFilesDir.substr(std::string_view("/vol/").size()) : "";
    check.existingLinks = files::linksUnder(plan.volumeLinks, dir);
  }
  files::CheckedTarSource checked(tar, check);
  co_await docker_->putArchive(stage.id(), target, checked);
  if (plan.options.sourceFiles) {
    std::string manifest = files::manifestJson(*plan.options.sourceFiles);
    BytesSource source(files::singleFileTar(files::kManifestName, manifest));
    co_await docker_->putArchive(stage.id(), "/vol", source);
  }
  if (plan.fileBrowser && plan.options.replace && plan.options.stripVolume)
    co_await arrangeRestoredLayout(plan, stage);
  if (plan.fileBrowser) co_await stage.mustSucceed(storage::checkLayoutScript());
}

awaitable<void> ArchiveInstaller::pruneManifest(const std::vector<std::string>& sourceFiles,
                                                VolumeHelper& stage) {
  std::string path = "/vol/" + std::string(files::kManifestName);
  std::unique_ptr<ByteSource> stream = co_await archiveOrNull(*docker_, stage.id(), path);
  if (!stream) co_return;
  files::FirstFileReader reader(files::kManifestMaxBytes);
  try {
    for (;;) {
      std::optional<std::string> piece = co_await stream->read();
      if (!piece) break;
      reader.feed(*piece);
    }
    reader.finish();
  } catch (const Error& e) {
    if (e.status() != 413) throw;
    throw Error("Invalid deployment manifest", 400);
  }
  std::vector<std::string> previous = files::parseManifest(reader.content());
  std::vector<std::string> stale = files::staleManifestPaths(previous, sourceFiles);
  if (!stale.empty()) co_await stage.mustSucceed(std::string(kRemoveStale), std::move(stale));
}

// An archive of the user's files only: keep the application's account database and settings.
awaitable<void> ArchiveInstaller::arrangeRestoredLayout(Plan& plan, VolumeHelper& stage) {
  int hasLayout = co_await stage.exitCode(storage::hasLayoutScript());
  if (hasLayout == 0) co_return;
  std::string arrange = storage::arrangeLayoutScript();
  co_await stage.mustSucceed(std::move(arrange));
  if (!plan.container) co_return;
  for (const char* dir : {"/config", "/database"}) {
    std::unique_ptr<ByteSource> stream = co_await docker_->getArchive(names::container(plan.id), dir);
    files::TarCheckOptions check{false, plan.limit};
    files::CheckedTarSource checked(*stream, check);
    co_await docker_->putArchive(stage.id(), "/vol/.quorvelin-filebrowser", checked);
  }
}

awaitable<void> ArchiveInstaller::commit(Plan& plan, VolumeHelper& live) {
  co_await live.mustSucceed(storage::journalAndReplaceScript());
  if (plan.running) {
    co_await lifecycle_.startProject(plan.id, false);
    co_await observation_.waitUntilReady(plan.id);
  }
  co_await live.mustSucceed("touch /undo/committed\nsync\n");
}

awaitable<void> ArchiveInstaller::finishUndo(std::string id, bool committed) {
  if (!committed) {
    // The same path as after a crash; the markers decide how much has to be undone.
    co_await recoverArchive(id);
    co_return;
  }
  co_await removeUndoVolume(id);
}

awaitable<void> ArchiveInstaller::removeUndoVolume(std::string id) {
  co_await removeVolumeIfExists(*docker_, names::volume(id + "-undo"));
  co_await storage_.deleteQuotaVolume(id + "-undo");
}

// The existence of the undo volume is the sign of unfinished work, so a call without one does
// nothing. If rollBack throws, the undo volume stays and a later call can try again.
awaitable<void> ArchiveInstaller::recoverArchive(std::string id) {
  checkProjectId(id);
  auto undo = co_await inspectVolumeOrNull(*docker_, names::volume(id + "-undo"));
  if (!undo) co_return;
  auto project = co_await inspectVolumeOrNull(*docker_, names::volume(id));
  // Without the project volume there is nothing to restore into, and the undo volume is just
  // dropped.
  if (project) {
    HelperOptions options{names::volume(id), {}};
    options.extra.push_back(HelperMount{names::volume(id + "-undo"), "/undo", false});
    VolumeHelper helper = co_await VolumeHelper::start(docker_, storage_.images(), std::move(options));
    std::exception_ptr failure;
    try {
      co_await rollBack(id, helper);
    } catch (...) {
      failure = std::current_exception();
    }
    co_await helper.remove();
    if (failure) std::rethrow_exception(failure);
  }
  co_await removeUndoVolume(id);
}

awaitable<void> ArchiveInstaller::rollBack(std::string id, VolumeHelper& helper) {
  int rollback = co_await helper.exitCode(std::string(kNeedsRollback));
  if (rollback == 0) {
    qv::log::line("files", "rolling back an interrupted archive installation of " + id);
    auto container = co_await inspectContainerOrNull(*docker_, names::container(id));
    if (container && boolAt(*container, {"State", "Running"})) co_await lifecycle_.stopProject(id);
    co_await helper.mustSucceed(storage::rollbackInstallScript());
  }
  int resume = co_await helper.exitCode(std::string(kNeedsResume));
  if (resume != 0) co_return;
  // A project whose container is gone has nothing to start; failing here would stop the agent
  // from starting at all.
  auto container = co_await inspectContainerOrNull(*docker_, names::container(id));
  if (container) co_await lifecycle_.startProject(id, false);
}

// A legacy File Browser container keeps /srv, /database and /config in separate volumes: its
// export is a virtual root that arranges them as the layout, so a backup holds all three and
// restores into the layout.
awaitable<HelperOptions> ArchiveInstaller::exportSource(std::string id) {
  auto container = co_await inspectContainerOrNull(*docker_, names::container(id));
  if (container && storage::Storage::isLegacyFileBrowser(*container)) {
    // No main volume marks the virtual root, which exportVolume tests for.
    HelperOptions options{std::nullopt, {}};
    const std::string layout = "/vol/" + std::string(storage::kLayoutDir) + "/";
    for (auto [source, sub] : {std::pair<const char*, const char*>{"/srv", "files"},
                               {"/database", "database"},
                               {"/config", "config"}}) {
      std::optional<std::string> volume = storage::Storage::mountedVolume(*container, source);
      // Fails the export instead of producing a backup that lacks one of the three parts.
      if (!volume) throw Error("File Browser's original state volume is unavailable.", 500);
      options.extra.push_back(HelperMount{*volume, layout + sub, true});
    }
    co_return options;
  }
  auto volume = co_await inspectVolumeOrNull(*docker_, names::volume(id));
  if (!volume) throw Error("project volume not found", 404);
  HelperOptions options{names::volume(id), {}};
  co_return options;
}

awaitable<void> ArchiveInstaller::exportVolume(std::string id, Sink& sink) {
  checkProjectId(id);
  HelperOptions options = co_await exportSource(id);
  const bool virtualRoot = !options.volume;
  VolumeHelper helper = co_await VolumeHelper::start(docker_, storage_.images(), std::move(options));
  std::exception_ptr failure;
  std::unique_ptr<ByteSource> stream;
  try {
    if (virtualRoot) co_await helper.mustSucceed("touch /vol/.quorvelin-filebrowser/layout-v1\n");
    stream = co_await docker_->getArchive(helper.id(), "/vol");
    for (;;) {
      std::optional<std::string> piece = co_await stream->read();
      if (!piece) break;
      co_await sink.write(std::move(*piece));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (stream) stream->close();
  co_await helper.remove();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qv::agent::backups
