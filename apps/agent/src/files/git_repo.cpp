/*
 * Walks a cloned repository for the files to deploy and packs such files into a tar stream piece
 * by piece. collectRepoFiles yields sorted paths and their byte total. RepoTarSource takes paths
 * of that form, and its pull() drives a small state machine: start() opens a file and writes its
 * header, step() copies its data, and the writer is closed after the last file. A header fixes the
 * size before the data is read, so a file that changes in between ends the stream with an error.
 */
#include "files/git.hpp"
#include "files/paths.hpp"
#include "files/tar.hpp"
#include "qv/error.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

namespace qv::agent::files {

namespace fs = std::filesystem;

namespace {

// A pull stops once it holds this much, so a piece can run somewhat over.
constexpr std::size_t kPiece = 256 * 1024;

}  // namespace

RepoFiles collectRepoFiles(const fs::path& root) {
  RepoFiles files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto name = it->path().filename().string();
    const auto status = it->symlink_status();
    // A plain file called .git is skipped as well, not just the directory.
    if (name == ".git") {
      if (fs::is_directory(status)) it.disable_recursion_pending();
      continue;
    }
    // Tested before the file type, so a directory or link with the prefix also rejects the
    // repository.
    if (name.starts_with(kReservedPrefix))
      throw Error("Repository contains reserved Quorvelin control files.", 400);
    if (!fs::is_regular_file(status)) continue;
    files.totalBytes += it->file_size();
    files.paths.push_back(fs::relative(it->path(), root).generic_string());
  }
  if (files.paths.empty()) throw Error("The repo has no files on that branch.", 400);
  if (files.totalBytes > kRepoMaxBytes) throw Error("Repo too large (200 MB max).", 400);
  std::sort(files.paths.begin(), files.paths.end());
  return files;
}

struct RepoTarSource::Impl {
  fs::path root;
  std::vector<std::string> paths;
  std::size_t index = 0;
  std::ifstream file;
  std::uint64_t left = 0;
  bool open = false, done = false;
  TarWriter writer;
  std::string buffer = std::string(64 * 1024, '\0');

  void start(const std::string& rel) {
    const auto path = root / rel;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      throw Error("Repository file vanished: " + rel, 500);
    file = std::ifstream(path, std::ios::binary);
    if (!file) throw Error("Could not read repository file: " + rel, 500);
    TarEntry entry;
    entry.name = rel;
    entry.size = static_cast<std::uint64_t>(st.st_size);
    // Set-id and sticky bits are dropped; the owner ids stay at TarEntry's default of 0.
    entry.mode = st.st_mode & 0777;
    entry.mtime = st.st_mtime;
    writer.header(entry);
    left = entry.size;
    open = true;
  }

  void step() {
    // An empty file comes here straight after start(), with only its header written.
    if (left == 0) {
      // Anything beyond the size in the header would not fit in the entry.
      if (file.peek() != std::char_traits<char>::eof())
        throw Error("Repository file changed while packing", 500);
      file.close();
      open = false;
      ++index;
      return;
    }
    file.read(buffer.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(left, buffer.size())));
    const auto got = static_cast<std::size_t>(file.gcount());
    if (got == 0) throw Error("Repository file changed while packing", 500);
    writer.data(std::string_view(buffer.data(), got));
    left -= got;
  }

  std::optional<std::string> pull() {
    std::string out;
    while (!done && out.size() < kPiece) {
      if (open)
        step();
      else if (index < paths.size())
        start(paths[index]);
      else {
        writer.close();
        done = true;
      }
      out += writer.take();
    }
    // The loop leaves with nothing only when done is set, so an empty result means the end and not
    // a pause.
    if (out.empty()) return std::nullopt;
    return out;
  }
};

RepoTarSource::RepoTarSource(fs::path root, std::vector<std::string> paths)
    : impl_(std::make_unique<Impl>()) {
  impl_->root = std::move(root);
  impl_->paths = std::move(paths);
}

RepoTarSource::~RepoTarSource() = default;

std::optional<std::string> RepoTarSource::pull() {
  return impl_->pull();
}

awaitable<std::optional<std::string>> RepoTarSource::read() {
  co_return pull();
}

}  // namespace qv::agent::files
