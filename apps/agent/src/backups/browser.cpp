/*
 * Lets a caller browse and change a project's files in two ways. Listing, deleting, creating and
 * moving go through runScript, which runs a small shell script in a helper container with the
 * volume mounted at /vol. Reading, writing and downloading use the engine's archive calls on the
 * project's own container, with paths built by containerPath from a root inside it. Script paths
 * are therefore relative to the volume, archive paths to that root.
 */
#include "backups/browser.hpp"

#include "backups/installer.hpp"
#include "docker/engine_util.hpp"
#include "files/archive.hpp"
#include "files/tar.hpp"
#include "model/names.hpp"
#include "model/spec.hpp"

namespace qv::agent::backups {

namespace {

// Prints one line per entry as type, size and name, with the name last because it may hold spaces:
// "f 120 my notes.txt". A folder that cannot be entered gives an empty listing, not an error. A
// pattern without matches stays as literal text, which the -e test drops; the -L test keeps links
// whose target is missing.
constexpr std::string_view kListScript = R"sh(cd "/vol/$1" 2>/dev/null || exit 0
for qv_e in * .[!.]*; do
  if [ ! -e "$qv_e" ] && [ ! -L "$qv_e" ]; then continue; fi
  if [ -d "$qv_e" ]; then
    echo "d 0 $qv_e"
  else
    echo "f $(stat -c %s "$qv_e" 2>/dev/null || echo 0) $qv_e"
  fi
done
)sh";
constexpr std::string_view kDeleteScript = "rm -rf -- \"/vol/$1\"\n";
constexpr std::string_view kMkdirScript = "mkdir -p -- \"/vol/$1\"\n";
// An existing entry is left alone, since the redirection would empty it.
constexpr std::string_view kCreateScript = R"sh(mkdir -p -- "$(dirname -- "/vol/$1")"
if [ ! -e "/vol/$1" ] && [ ! -L "/vol/$1" ]; then : > "/vol/$1"; fi
)sh";
constexpr std::string_view kMoveScript = R"sh(mkdir -p -- "$(dirname -- "/vol/$2")"
mv -- "/vol/$1" "/vol/$2"
)sh";

std::string baseName(std::string_view rel) {
  auto slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

// Without a slash the result is empty, which containerPath turns into the root itself: "a/b.txt"
// gives "a", "b.txt" gives "".
std::string parentOf(std::string_view rel) {
  auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

}  // namespace

// Joins with exactly one slash at the seam: "/data" and "world/x" give "/data/world/x", and "/"
// with "x" gives "/x". An empty `rel` means the root itself.
std::string containerPath(std::string_view root, std::string_view rel) {
  if (!root.starts_with("/") || root.find('\0') != std::string_view::npos) throw Error("invalid root", 400);
  std::string path(root);
  if (rel.empty()) return path;
  if (!path.ends_with("/")) path += "/";
  return path + std::string(rel);
}

// Returns what the script printed, or throws when it exits with anything but 0. A script's exit
// code is that of its last command, so the step that matters has to come last.
awaitable<std::string> FileBrowser::runScript(std::string id, std::string script,
                                              std::vector<std::string> args) {
  checkProjectId(id);
  // The inspection serves twice: it shows that the project exists, and its label selects the mount
  // below.
  auto inspect = co_await inspectContainerOrNull(*docker_, names::container(id));
  if (!inspect) throw Error("project not found", 404);
  co_await storage_.images().ensure(std::string(storage::kHelperImage));
  json::object mount{{"Type", "volume"}, {"Source", names::volume(id)}, {"Target", "/vol"}};
  // Projects with this label value get the mount that storage_ supplies in place of the plain
  // named volume.
  if (inspectLabel(*inspect, names::kLayoutLabel) == "1")
    mount = co_await storage_.fileBrowserFilesMount(id, "/vol");
  // With `sh -c` the word after the script becomes $0, so the extra "sh" makes the first argument
  // $1. Passing names as arguments keeps spaces and quotes in them from being read as shell code.
  json::array cmd{"sh", "-c", script, "sh"};
  for (auto& a : args) cmd.emplace_back(a);
  // The scripts need only the mounted volume, so the container gets no network and a read-only
  // root.
  json::object host{{"NetworkMode", "none"},
                    {"ReadonlyRootfs", true},
                    {"SecurityOpt", json::array{"no-new-privileges"}},
                    {"Mounts", json::array{std::move(mount)}}};
  // With a terminal the engine sends plain output without the frame headers it otherwise adds, and
  // error text arrives in the same stream.
  json::object body{{"Image", storage::kHelperImage},
                    {"Cmd", std::move(cmd)},
                    {"Tty", true},
                    {"Labels", {{storage::kHelperLabel, "1"}}},
                    {"HostConfig", std::move(host)}};
  std::string output;
  int code = co_await runToEnd(*docker_, std::move(body), &output);
  if (code != 0) throw Error("The file operation failed.", 500);
  co_return output;
}

awaitable<std::vector<files::DirEntry>> FileBrowser::list(std::string id, std::string rel) {
  std::vector<std::string> args(1, rel);
  std::string output = co_await runScript(id, std::string(kListScript), std::move(args));
  co_return files::parseListing(output);
}

awaitable<void> FileBrowser::remove(std::string id, std::string rel) {
  // An empty path would make the script remove /vol/ itself.
  if (rel.empty()) throw Error("refusing to delete the volume root", 400);
  std::vector<std::string> args(1, rel);
  co_await runScript(id, std::string(kDeleteScript), std::move(args));
}

awaitable<void> FileBrowser::makeDir(std::string id, std::string rel) {
  if (rel.empty()) throw Error("a folder name is required", 400);
  std::vector<std::string> args(1, rel);
  co_await runScript(id, std::string(kMkdirScript), std::move(args));
}

awaitable<void> FileBrowser::createFile(std::string id, std::string rel) {
  if (rel.empty()) throw Error("a file name is required", 400);
  std::vector<std::string> args(1, rel);
  co_await runScript(id, std::string(kCreateScript), std::move(args));
}

awaitable<void> FileBrowser::move(std::string id, std::string from, std::string to) {
  if (from.empty()) throw Error("nothing to rename", 400);
  if (to.empty()) throw Error("a new name is required", 400);
  std::vector<std::string> args{from, to};
  co_await runScript(id, std::string(kMoveScript), std::move(args));
}

// Returns the first file of the archive that the engine makes of the path, and stops reading once
// that file is complete.
awaitable<FileContent> FileBrowser::read(std::string id, std::string root, std::string rel) {
  checkProjectId(id);
  std::string path = containerPath(root, rel);
  std::unique_ptr<ByteSource> stream = co_await archiveOrNull(*docker_, names::container(id), path);
  if (!stream) throw Error("file not found", 404);
  files::FirstFileReader reader;
  // Holds the exception until the stream is closed, so that success and failure both pass through
  // the close() below.
  std::exception_ptr failure;
  try {
    while (!reader.complete()) {
      std::optional<std::string> piece = co_await stream->read();
      if (!piece) {
        reader.finish();
        break;
      }
      reader.feed(*piece);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  stream->close();
  if (failure) std::rethrow_exception(failure);
  co_return FileContent{reader.content(), reader.content().size()};
}

// The engine takes files only as an archive, so the content is packed as a single entry and
// unpacked in the parent folder: root "/data" and "config/a.yml" put "a.yml" into "/data/config".
// That folder must already exist.
awaitable<void> FileBrowser::write(std::string id, std::string root, std::string rel, std::string content) {
  checkProjectId(id);
  if (rel.empty()) throw Error("invalid path", 400);
  std::string dir = containerPath(root, parentOf(rel));
  std::string tar = files::singleFileTar(baseName(rel), content);
  BytesSource source(std::move(tar));
  co_await docker_->putArchive(names::container(id), dir, source);
}

// The caller receives the open stream and owns it from then on. It carries the engine's archive of
// the path, for a single file too.
awaitable<std::unique_ptr<ByteSource>> FileBrowser::download(std::string id, std::string root,
                                                             std::string rel) {
  checkProjectId(id);
  std::string path = containerPath(root, rel);
  std::unique_ptr<ByteSource> stream = co_await archiveOrNull(*docker_, names::container(id), path);
  if (!stream) throw Error("path not found", 404);
  co_return stream;
}

}  // namespace qv::agent::backups
