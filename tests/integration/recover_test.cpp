// Resetting the owner's password from a root terminal.
#include "harness.hpp"

#include <gtest/gtest.h>

#include "qv/process.hpp"

#include <pwd.h>
#include <unistd.h>

namespace qv::test {
namespace {

// Within the 12 to 256 bytes that recovery accepts, so it serves for creating accounts as well.
const std::string kPassword = "correct horse battery";

// Names the directory explicitly, which keeps a test away from the default directory of the user
// running it.
std::vector<std::string> recoverIn(const fs::path& dir) {
  return {"recover", "--data-dir", dir.string()};
}

// Recovery runs as a second program while the controller is up, and the controller must honour the
// change without a restart. The new password is read twice from standard input, one line each.
TEST(Recover, ChangesTheOwnerPasswordAndEndsTheOwnersSessions) {
  if (::geteuid() != 0) GTEST_SKIP() << "recovery needs root";
  Controller c;
  const std::string session = c.createOwner("owner", kPassword);
  const std::string member = c.join(c.invite(session), "member", kPassword);

  // A directory given on the command line wins over the invoking user's default.
  const ProgramRun run = runProgram(recoverIn(c.dir()), {{"SUDO_USER", "nobody"}},
                                    "a brand new password\na brand new password\n");
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find("Password changed. Please sign in again.\n"), std::string::npos) << run.out;

  EXPECT_EQ(c.get("/api/overview", bearer(session)).status, 401u);
  // Just the owner's sessions end; the member's token keeps working.
  EXPECT_EQ(c.get("/api/overview", bearer(member)).status, 200u);
  EXPECT_EQ(c.postJson("/api/login", {{"username", "owner"}, {"password", kPassword}}).status, 401u);
  EXPECT_EQ(c.postJson("/api/login", {{"username", "owner"}, {"password", "a brand new password"}}).status,
            200u);
}

// No owner is created here, so the third case passes both password checks and fails at the missing
// owner. The first case uses two passwords of valid length, which leaves the difference as the
// sole reason.
TEST(Recover, RefusalsChangeNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "recovery needs root";
  Controller c;
  const struct {
    std::string input;
    std::string error;
  } cases[] = {
      {"first password!!\nsecond password!\n", "Error: The passwords differ\n"},
      {"short\nshort\n", "Error: Use a password between 12 and 256 bytes.\n"},
      {"a brand new password\na brand new password\n", "Error: No owner in this installation\n"},
  };
  for (const auto& test : cases) {
    const ProgramRun run = runProgram(recoverIn(c.dir()), {}, test.input);
    EXPECT_EQ(run.code, 1);
    EXPECT_TRUE(run.err.ends_with(test.error)) << run.err;
  }
  TempDir fresh;
  const ProgramRun missing =
      runProgram(recoverIn(fresh.path()), {}, "a brand new password\na brand new password\n");
  // The whole error output is compared, so nothing else may be written there before the directory
  // is found to be missing.
  EXPECT_EQ(missing.err, "Error: No Quorvelin installation in " + fresh.path().string() +
                             ". Give its data directory with --data-dir.\n");
  EXPECT_TRUE(fs::is_empty(fresh.path())) << "no empty database left behind";
}

// Through sudo, recovery looks in the invoking user's default directory, and names it when it
// holds no installation.
TEST(Recover, ThroughSudoAimsAtTheInvokingUsersDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "recovery needs root";
  // Taken from the user database, since HOME may belong to root or to the invoking user under
  // sudo.
  const std::string home = fs::path(::getpwnam("nobody")->pw_dir).string();
  const ProgramRun run = runProgram({"recover"}, {{"SUDO_USER", "nobody"}, {"XDG_DATA_HOME", ""}},
                                    "a brand new password\na brand new password\n");
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "Error: No Quorvelin installation in " + home +
                         "/.local/share/quorvelin-local. Give its data directory with --data-dir.\n");

  Controller c;
  const std::string session = c.createOwner("owner", kPassword);
  TempDir xdg;  // the user's own XDG_DATA_HOME, kept by `sudo -E`
  // The link makes the directory under XDG_DATA_HOME lead to the running controller's data, so the
  // ended session below proves that this path was used.
  fs::create_directory_symlink(c.dir(), xdg.path() / "quorvelin-local");
  const ProgramRun kept =
      runProgram({"recover"}, {{"SUDO_USER", "nobody"}, {"XDG_DATA_HOME", xdg.path().string()}},
                 "a brand new password\na brand new password\n");
  EXPECT_EQ(kept.code, 0) << kept.err;
  EXPECT_EQ(c.get("/api/overview", bearer(session)).status, 401u);
}

TEST(Recover, NeedsAnAdministratorTerminal) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  TempDir dir;
  // Starts the program as user and group 65534 with no supplementary groups, so no rights of
  // root's groups remain.
  process::Options options{.program = "setpriv",
                           .args = {"--reuid=65534", "--regid=65534", "--clear-groups", QV_BINARY, "recover",
                                    "--data-dir", dir.path().string()}};
  const auto run = process::run(options);
  EXPECT_EQ(run.exitCode, 1);
  // The directory is empty, so this message also shows that privileges are checked before the
  // installation is looked for.
  EXPECT_TRUE(run.err.ends_with("Error: Run recovery in an administrator terminal.\n")) << run.err;
}

}  // namespace
}  // namespace qv::test
