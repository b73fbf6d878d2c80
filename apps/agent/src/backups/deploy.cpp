#include "backups/deploy.hpp"

#include "files/git.hpp"
#include "model/spec.hpp"
#include "qv/process.hpp"

#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace qv::agent::backups {

namespace {

// Absent and null count the same: an empty string when optional, a 400 when required. A value of
// another type is a 400 even when optional. An empty string passes here even for a required field,
// so the later checks have to judge it.
std::string stringField(const json::object& body, std::string_view key, bool required) {
  const json::value* value = body.if_contains(key);
  if (!value || value->is_null()) {
    if (required) throw Error(std::string(key) + " is required", 400);
    return {};
  }
  if (!value->is_string()) throw Error(std::string(key) + " must be a string", 400);
  return std::string(value->as_string());
}

// A fresh directory that only this process can read: the clone may be a private repository.
std::filesystem::path makeTempDir() {
  // mkdtemp replaces the X characters in place, so `pattern` holds the real directory name
  // afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "qv-git-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw Error("could not create a temporary directory", 500);
  return pattern;
}

// Removes the directory on every way out of the scope, exceptions included. The error_code
// overload keeps a failed removal from throwing out of the destructor.
struct TempDir {
  std::filesystem::path path;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs on the blocking pool. git runs in its own session so the helpers it starts
// (git-remote-https) go with it when the limit is reached.
void runClone(const files::GitCloneCommand& command, const std::filesystem::path& errors,
              std::chrono::seconds limit, const std::string& token) {
  process::Options options{.program = "git", .args = command.args, .env = command.env};
  options.stdoutMode = process::Output::Discard;
  options.stderrMode = process::Output::AppendToFile;
  options.stderrFile = errors;
  options.newSession = true;
  process::Child child = process::spawn(options);
  // The steady clock keeps the limit unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timedOut = false;
  while (!child.finished()) {
    // A negative pid signals a whole process group. The new session made the child the leader of
    // its own group, so its pid is also the group's id.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-child.pid(), SIGKILL);
      timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Also needed after a kill, so that the child is collected before the error is thrown.
  int code = child.wait();
  // Tested before the exit code, because a killed git fails too and would hide the real reason.
  if (timedOut) {
    std::string why = "timed out after " + std::to_string(limit.count()) + " seconds";
    throw Error(files::gitCloneFailure(why, token), 400);
  }
  if (code != 0) throw Error(files::gitCloneFailure(readFile(errors), token), 400);
}

}  // namespace

GitDeployRequest parseGitDeployRequest(const json::value& body) {
  if (!body.is_object()) throw Error("request body must be a JSON object", 400);
  const json::object& object = body.as_object();
  GitDeployRequest request;
  request.repoUrl = stringField(object, "repoUrl", true);
  request.branch = stringField(object, "branch", true);
  request.volumePath = stringField(object, "volumePath", false);
  // An empty string gets the default just like an absent field.
  if (request.volumePath.empty()) request.volumePath = "/data";
  request.token = stringField(object, "token", false);
  files::checkRepoUrl(request.repoUrl);
  files::checkBranch(request.branch);
  if (!request.volumePath.starts_with('/') || request.volumePath.find('\0') != std::string::npos)
    throw Error("volumePath must be an absolute path", 400);
  return request;
}

awaitable<void> cloneRepository(const GitDeployRequest& request, std::filesystem::path dir,
                                std::chrono::seconds limit) {
  files::GitCloneCommand command =
      files::gitCloneCommand(request.repoUrl, request.branch, dir.string(), request.token);
  // Placed beside the clone, not in it: git refuses to clone into an existing directory that isn't
  // empty. The parent of `dir` must therefore exist already.
  std::filesystem::path errors = dir.parent_path() / "clone-errors.txt";
  // By reference only ("no closures in coroutines", qv/deadline.hpp).
  co_await offload([&] { runClone(command, errors, limit, request.token); });
}

awaitable<std::size_t> gitDeploy(std::shared_ptr<ArchiveInstaller> installer, std::string projectId,
                                 GitDeployRequest request) {
  checkProjectId(projectId);
  // Declared before the tar source that reads from it, so the directory is removed only after the
  // installation has ended.
  TempDir temp{makeTempDir()};
  std::filesystem::path repo = temp.path / "repo";
  co_await cloneRepository(request, repo);
  files::RepoFiles found = co_await offload([&] { return files::collectRepoFiles(repo); });
  // Counted now because the list is moved into the options below.
  std::size_t count = found.paths.size();
  files::RepoTarSource tar(repo, found.paths);
  InstallOptions options;
  options.sourceFiles = std::move(found.paths);
  co_await installer->installArchive(projectId, tar, std::move(options));
  co_return count;
}

}  // namespace qv::agent::backups
