// The file browser's single-file operations. Listing and changes run in a one-shot busybox
// container over the project volume, with paths passed as positional parameters; reads, writes
// and downloads go through the project container's archive interface so they work while it is
// stopped. Paths are already through files::safeRel.
#pragma once

#include "docker/docker.hpp"
#include "files/paths.hpp"
#include "storage/storage.hpp"

#include <memory>
#include <string>
#include <vector>

namespace qv::agent::backups {

struct FileContent {
  std::string content;
  std::uint64_t size = 0;
};

class FileBrowser {
 public:
  FileBrowser(std::shared_ptr<docker::Docker> docker, storage::Storage& storage)
      : docker_(std::move(docker)), storage_(storage) {}

  awaitable<std::vector<files::DirEntry>> list(std::string id, std::string rel);
  awaitable<void> remove(std::string id, std::string rel);
  awaitable<void> makeDir(std::string id, std::string rel);
  awaitable<void> createFile(std::string id, std::string rel);
  awaitable<void> move(std::string id, std::string from, std::string to);

  // `root` is an absolute path inside the project container (400 "invalid root").
  awaitable<FileContent> read(std::string id, std::string root, std::string rel);
  awaitable<void> write(std::string id, std::string root, std::string rel, std::string content);
  // The engine's archive of the path (404 "path not found").
  awaitable<std::unique_ptr<ByteSource>> download(std::string id, std::string root, std::string rel);

 private:
  awaitable<std::string> runScript(std::string id, std::string script, std::vector<std::string> args);

  std::shared_ptr<docker::Docker> docker_;
  storage::Storage& storage_;
};

// "/data" + "/" + rel, after checking that root is absolute.
std::string containerPath(std::string_view root, std::string_view rel);

}  // namespace qv::agent::backups
