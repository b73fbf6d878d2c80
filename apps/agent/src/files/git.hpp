// Git deployments: what is accepted as a repository and branch, how the clone is invoked and
// reported, and the manifest of the files the last deployment wrote.
#pragma once

#include "qv/byte_source.hpp"
#include "qv/error.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::agent::files {

inline constexpr std::string_view kManifestName = ".quorvelin-source.json";
inline constexpr std::size_t kManifestMaxBytes = 2'000'000;
inline constexpr std::uint64_t kRepoMaxBytes = std::uint64_t{200} << 20;

// An HTTPS URL on github.com with exactly an owner and a repository ("name" or "name.git");
// otherwise 400 saying that only GitHub repositories are supported.
void checkRepoUrl(std::string_view url);
// 1-100 of letters, digits, "_", ".", "/" and "-"; otherwise 400 "Invalid branch name.".
void checkBranch(std::string_view branch);

struct GitCloneCommand {
  std::vector<std::string> args;                         // for the program "git"
  std::vector<std::pair<std::string, std::string>> env;  // added to the agent's environment
};

// git clone --depth 1 of `branch` into `dir` with prompts disabled. The token travels as an
// extra HTTP header through git's environment configuration, never in the URL or the arguments
// (which other local users can read).
GitCloneCommand gitCloneCommand(std::string_view url, std::string_view branch, std::string_view dir,
                                std::string_view token);

// The 400 message for a failed clone: the first 150 characters of git's error output, with the
// token (and the header made from it) replaced by "***".
std::string gitCloneFailure(std::string_view errorOutput, std::string_view token);

// The previous deployment's manifest: a JSON array of relative paths, returned tidied ("." and
// empty segments dropped). 400 "Invalid deployment manifest" / "Invalid deployment manifest path".
std::vector<std::string> parseManifest(std::string_view text);
std::string manifestJson(const std::vector<std::string>& paths);
// The paths of `previous` that `current` no longer holds: what a redeployment deletes.
std::vector<std::string> staleManifestPaths(const std::vector<std::string>& previous,
                                            const std::vector<std::string>& current);

// The regular files of a clone, relative to its root, sorted; `.git` is skipped at every level and
// symbolic links are left out. 400 "Repository contains reserved Quorvelin control files.",
// "The repo has no files on that branch." or "Repo too large (200 MB max).".
struct RepoFiles {
  std::vector<std::string> paths;
  std::uint64_t totalBytes = 0;
};
RepoFiles collectRepoFiles(const std::filesystem::path& root);

// The collected files as a tar (relative paths, their permission bits), read from disk as it is
// pulled. A file that changed size since it was collected fails the stream.
class RepoTarSource : public ByteSource {
 public:
  RepoTarSource(std::filesystem::path root, std::vector<std::string> paths);
  ~RepoTarSource() override;
  std::optional<std::string> pull();
  awaitable<std::optional<std::string>> read() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::agent::files
