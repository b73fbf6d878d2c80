/*
 * Pins down the steps of a Git deployment that need neither network nor engine: checking the URL
 * and branch, building the git command, wording its failure, and choosing which files go in and
 * which old ones come out. The rule checks report through exceptions, which errorOf turns into
 * text, with "(no error)" for a call that returned. The file tests build small trees in temporary
 * directories, collect their paths with collectRepoFiles and hand that list to RepoTarSource,
 * which reads the files only afterwards. A tree that changes between those two steps is therefore
 * a case of its own.
 */
#include "archive_builders.hpp"
#include "files/git.hpp"
#include "qv/crypto.hpp"
#include "support/error_of.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

namespace {

using namespace qv::agent::files;
using qv::testing::errorOf;

TEST(GitRules, RepositoryUrls) {
  for (const std::string& url :
       std::vector<std::string>{"https://github.com/owner/repo", "https://github.com/owner/repo.git",
                                "https://GitHub.com/Own-er_1/re.po-2", "https://github.com/a/b.c.git"})
    EXPECT_EQ(errorOf([&] { checkRepoUrl(url); }), "(no error)") << url;
  for (const std::string& url : std::vector<std::string>{
           "http://github.com/owner/repo",
           "https://gitlab.com/owner/repo",
           "https://github.com.evil.net/owner/repo",
           "https://github.com@evil.net/owner/repo",
           "https://user:pw@github.com/owner/repo",
           "https://github.com:8443/owner/repo",
           "https://github.com/owner",
           "https://github.com/owner/repo/tree/main",
           "https://github.com/owner/repo/",
           "https://github.com//repo",
           "https://github.com/owner/.git",
           "https://github.com/../repo",
           "https://github.com/owner/repo?x=1",
           "https://github.com/owner/repo#main",
           "https://github.com/ow ner/repo",
           "git@github.com:owner/repo.git",
           "ext::sh -c touch% /tmp/pwned",
           "",
       }) {
    const auto error = errorOf([&] { checkRepoUrl(url); });
    EXPECT_TRUE(error.starts_with("Only GitHub repositories are supported")) << url << ": " << error;
  }
}

TEST(GitRules, BranchNames) {
  // The length limit is inclusive: 100 characters pass here and 101 fail below.
  for (const std::string& branch :
       std::vector<std::string>{"main", "release/1.2", "feature_x-y", std::string(100, 'b')})
    EXPECT_EQ(errorOf([&] { checkBranch(branch); }), "(no error)") << branch;
  for (const std::string& branch :
       std::vector<std::string>{"", std::string(101, 'b'), "main branch", "a;b", "a$(x)", "ü", "a\nb"})
    EXPECT_EQ(errorOf([&] { checkBranch(branch); }), "Invalid branch name.") << branch;
}

TEST(GitRules, CloneCommandKeepsTheTokenOutOfArguments) {
  const std::string token = "ghp_secretTOKEN123";
  const auto command = gitCloneCommand("https://github.com/o/r", "-main", "/tmp/qv-git-1", token);
  // The branch is joined to its option with "=", so a name such as "-main" cannot be read as an
  // option itself, and "--" does the same for the URL and directory that follow.
  EXPECT_EQ(command.args, (std::vector<std::string>{"clone", "--depth", "1", "--branch=-main", "--",
                                                    "https://github.com/o/r", "/tmp/qv-git-1"}));
  for (const auto& arg : command.args) EXPECT_EQ(arg.find(token), std::string::npos);
  const std::string credentials = "x-access-token:" + token;
  const auto header =
      "Authorization: Basic " +
      qv::crypto::base64({reinterpret_cast<const std::uint8_t*>(credentials.data()), credentials.size()});
  // Git reads GIT_CONFIG_COUNT numbered key and value pairs from the environment, which sets the
  // header without a config file or an argument. The comparison covers the order of the variables
  // too.
  const std::vector<std::pair<std::string, std::string>> expected = {{"GIT_TERMINAL_PROMPT", "0"},
                                                                     {"GCM_INTERACTIVE", "never"},
                                                                     {"GIT_CONFIG_COUNT", "1"},
                                                                     {"GIT_CONFIG_KEY_0", "http.extraHeader"},
                                                                     {"GIT_CONFIG_VALUE_0", header}};
  EXPECT_EQ(command.env, expected);
  // Without a token only the two variables that suppress prompts remain.
  EXPECT_EQ(gitCloneCommand("https://github.com/o/r", "main", "/d", "").env.size(), 2u)
      << "no header without token";
}

TEST(GitRules, CloneFailureIsRedactedThenCut) {
  const std::string prefix = "git clone failed — check the repo URL and branch. ";
  const std::string token = "tok3n";
  EXPECT_EQ(gitCloneFailure("fatal: could not read tok3n from tok3n\n", token),
            prefix + "fatal: could not read *** from ***\n");
  // A token straddling the 150-character cut shows no part of itself.
  const std::string longToken = "SECRETSECRETSECRET";
  // The token covers characters 141 to 158, across the cut at 150. Redacting first gives 140 + 3 +
  // 5 = 148 characters, so the tail survives whole; cutting first would leave ten characters of
  // the token that no longer match it.
  const auto message = gitCloneFailure(std::string(140, 'x') + longToken + " tail", longToken);
  EXPECT_EQ(message, prefix + std::string(140, 'x') + "*** tail");
  // The empty token must redact nothing, so the 200 letters are merely cut to 150.
  EXPECT_EQ(gitCloneFailure(std::string(200, 'e'), "").size(), prefix.size() + 150);
  // Multi-byte characters count once and are never split.
  const auto accented = gitCloneFailure(std::string(149, 'a') + "\xc3\xa9\xc3\xa9", "");
  // The input has 149 + 2 = 151 characters in 153 bytes. Keeping 150 characters leaves one whole
  // two-byte letter, 151 bytes after the prefix.
  EXPECT_EQ(accented, prefix + std::string(149, 'a') + "\xc3\xa9");
}

TEST(DeploymentManifest, ParsesOnlyArraysOfSafeRelativePaths) {
  // Accepted paths come back normalised, so later comparisons work on one spelling: "./c//d"
  // becomes "c/d".
  EXPECT_EQ(parseManifest(R"(["a.txt", "dir/b.txt", "./c//d"])"),
            (std::vector<std::string>{"a.txt", "dir/b.txt", "c/d"}));
  EXPECT_TRUE(parseManifest("[]").empty());
  // Two errors are told apart: text that is not a JSON array, or is too long, fails as a manifest,
  // while an array with an unusable entry fails as a path. "." and "" are refused because they
  // name no file.
  const struct {
    std::string text, error;
  } cases[] = {
      {"{}", "Invalid deployment manifest"},
      {"not json", "Invalid deployment manifest"},
      {"\"a\"", "Invalid deployment manifest"},
      {"[\"" + std::string(2'000'000, 'a') + "\"]", "Invalid deployment manifest"},
      {R"([1])", "Invalid deployment manifest path"},
      {R"(["/etc/passwd"])", "Invalid deployment manifest path"},
      {R"(["a/../../x"])", "Invalid deployment manifest path"},
      {R"(["..\u0000"])", "Invalid deployment manifest path"},
      {R"(["a\u0000b"])", "Invalid deployment manifest path"},
      {R"([".quorvelin-source.json"])", "Invalid deployment manifest path"},
      {R"(["x/.quorvelin-transaction/phase"])", "Invalid deployment manifest path"},
      {R"(["."])", "Invalid deployment manifest path"},
      {R"([""])", "Invalid deployment manifest path"},
  };
  // Only the first 40 characters are printed, as one case is two million characters long.
  for (const auto& c : cases)
    EXPECT_EQ(errorOf([&] { parseManifest(c.text); }), c.error) << c.text.substr(0, 40);
}

TEST(DeploymentManifest, RedeploymentDeletesOnlyWhatItNoLongerWrites) {
  // src/old.js is listed twice to show that a repeated entry yields one deletion. src/main.js is
  // in both lists and stays; README.md is new and is not reported.
  const auto previous = parseManifest(R"(["a.txt", "src/main.js", "src/old.js", "src/old.js"])");
  const std::vector<std::string> current = {"src/main.js", "README.md"};
  // uploads/photo.png was never in a manifest, so it is never a candidate.
  EXPECT_EQ(staleManifestPaths(previous, current), (std::vector<std::string>{"a.txt", "src/old.js"}));
  // What one deployment writes as its manifest must parse back to the same list for the next one.
  EXPECT_EQ(parseManifest(manifestJson(current)), current);
  EXPECT_EQ(manifestJson({"a \"q\".txt"}), R"(["a \"q\".txt"])");
}

namespace fs = std::filesystem;

// Creates missing parent directories, so a test can name a nested file directly.
void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

TEST(RepoFiles, CollectsRegularFilesOutsideGit) {
  qv::testing::TempDir clone;
  const auto& root = clone.path();
  writeFile(root / "index.js", "console.log(1)");
  writeFile(root / "src/app.js", "app");
  writeFile(root / ".git/HEAD", "ref");
  writeFile(root / "vendor/lib/.git/config", "nested");
  writeFile(root / ".github/workflows/ci.yml", "ci");
  // Neither link may show up in the result: one leads out of the clone, the other would list
  // src/app.js a second time.
  fs::create_symlink("/etc/passwd", root / "link");
  fs::create_directory_symlink(root / "src", root / "srclink");
  ::chmod((root / "index.js").c_str(), 0755);

  const auto files = collectRepoFiles(root);
  // The .git directories are skipped at any depth, which leaves vendor with nothing to list, while
  // .github is kept because the whole name has to match. The paths come out sorted.
  EXPECT_EQ(files.paths, (std::vector<std::string>{".github/workflows/ci.yml", "index.js", "src/app.js"}));
  // The sizes of the three listed files only: 14 for index.js, 3 for src/app.js and 2 for ci.yml.
  EXPECT_EQ(files.totalBytes, 14u + 3 + 2);

  // pull() hands out the archive in pieces until it returns an empty optional, so the pieces must
  // be joined before reading.
  RepoTarSource source(root, files.paths);
  std::string tar;
  while (auto piece = source.pull()) tar += *piece;
  const auto items = qv::testing::readTar(tar);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1].name, "index.js");
  EXPECT_EQ(items[1].data, "console.log(1)");
  // The mode set by chmod above has to travel into the archive, or scripts would lose their
  // execute bit.
  EXPECT_EQ(items[1].perm, 0755u);
  EXPECT_EQ(items[2].data, "app");
}

TEST(RepoFiles, RefusesReservedEmptyAndOversizedRepositories) {
  qv::testing::TempDir reserved;
  // The reserved name sits two levels down, so a check of the top level alone would miss it.
  writeFile(reserved.path() / "deep/dir/.quorvelin-transaction/phase", "new");
  EXPECT_EQ(errorOf([&] { collectRepoFiles(reserved.path()); }),
            "Repository contains reserved Quorvelin control files.");

  qv::testing::TempDir onlyGit;
  writeFile(onlyGit.path() / ".git/HEAD", "ref");
  // A symlink is not counted as a file, so this tree is empty once .git is left out.
  fs::create_symlink("x", onlyGit.path() / "dangling");
  EXPECT_EQ(errorOf([&] { collectRepoFiles(onlyGit.path()); }), "The repo has no files on that branch.");

  // Sparse files: the sizes count without the disk holding them.
  qv::testing::TempDir large;
  writeFile(large.path() / "a.bin", "");
  writeFile(large.path() / "b.bin", "");
  fs::resize_file(large.path() / "a.bin", 100u << 20);
  fs::resize_file(large.path() / "b.bin", 100u << 20);
  // Exactly 200 MiB, 209,715,200 bytes, is still accepted; one byte more, added next, is refused.
  // The limit applies to the sum, as neither file exceeds it alone.
  EXPECT_EQ(collectRepoFiles(large.path()).totalBytes, 200u << 20);
  fs::resize_file(large.path() / "b.bin", (100u << 20) + 1);
  EXPECT_EQ(errorOf([&] { collectRepoFiles(large.path()); }), "Repo too large (200 MB max).");
}

TEST(RepoFiles, AFileGoneBeforePackingFailsTheStream) {
  qv::testing::TempDir clone;
  writeFile(clone.path() / "a.txt", "a");
  writeFile(clone.path() / "b.txt", "b");
  const auto files = collectRepoFiles(clone.path());
  fs::remove(clone.path() / "b.txt");
  // The name exists again but is now a link, which must be reported as vanished and not followed
  // out of the clone.
  fs::create_symlink("/etc/passwd", clone.path() / "b.txt");
  RepoTarSource source(clone.path(), files.paths);
  // The error appears while the archive is being pulled, not when the source is built, so the
  // whole stream has to be drained to see it.
  EXPECT_EQ(errorOf([&] {
              while (source.pull()) {
              }
            }),
            "Repository file vanished: b.txt");
}

}  // namespace
