/*
 * Runs real shell commands through loggedCommand in temporary directories and compares the log
 * file and the error text byte for byte. Two further tests cover the steps around an installation:
 * waiting for a script that still holds the install lock, and the root helper that runs the
 * carried script from its input. The commands need bash and flock on the PATH, and the helper test
 * is skipped for other users than root.
 */
#include "runtime/logged_command.hpp"
#include "integration/runtime/files.hpp"
#include "qv/crypto.hpp"
#include "qv/error.hpp"
#include "runtime/host_install.hpp"
#include "runtime/provisioning.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

namespace qv::runtime {
namespace {

namespace fs = std::filesystem;
using test::readAll;
using test::writeProgram;

void writeBytes(const fs::path& file, std::size_t size, char fill) {
  std::ofstream(file, std::ios::binary) << std::string(size, fill);
}

LoggedCommand bash(std::string script, std::optional<std::string> input = std::nullopt) {
  return LoggedCommand{
      .program = "bash", .args = {"-c", std::move(script)}, .env = {}, .input = std::move(input)};
}

TEST(LoggedCommand, AppendsBothOutputsInOrderAndFeedsTheInput) {
  qv::testing::TempDir dir;
  std::ofstream(dir.path() / "install.log") << "earlier run\n";
  // This command gets no QV_X, so its last echo writes the blank line in the expected log. The
  // second command sets the variable, which shows that the extra environment reaches the program.
  loggedCommand(dir.path(), bash("echo out; echo err >&2; cat; echo \"$QV_X\"", "from stdin\n"));
  LoggedCommand withEnv = bash("echo \"$QV_X\"");
  withEnv.env = {{"QV_X", "added"}};
  loggedCommand(dir.path(), withEnv);
  EXPECT_EQ(readAll(dir.path() / "install.log"), "earlier run\nout\nerr\nfrom stdin\n\nadded\n");
}

TEST(LoggedCommand, RotatesOnlyPastTheLimit) {
  const struct {
    std::size_t size;
    // A log of exactly 2,000,000 bytes is kept and appended to; one byte more moves it aside
    // first.
    bool rotated;
  } cases[] = {{2'000'000, false}, {2'000'001, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    qv::testing::TempDir dir;
    writeBytes(dir.path() / "install.log", c.size, 'x');
    // The ten-byte older log shows which way it went: rotation replaces it with the large one, and
    // otherwise it keeps its size.
    writeBytes(dir.path() / "install.previous.log", 10, 'p');
    loggedCommand(dir.path(), bash("echo new"));
    const std::string log = readAll(dir.path() / "install.log");
    if (c.rotated) {
      EXPECT_EQ(log, "new\n");
      EXPECT_EQ(fs::file_size(dir.path() / "install.previous.log"), c.size);
    } else {
      // The four added bytes are "new" and its newline.
      EXPECT_EQ(log.size(), c.size + 4);
      EXPECT_EQ(fs::file_size(dir.path() / "install.previous.log"), 10u);
    }
  }
}

TEST(LoggedCommand, FailureCarriesTheLastBytesOfTheLog) {
  qv::testing::TempDir dir;
  // 5000 bytes whose position is readable from each byte's letter.
  const std::string script = "for c in a b c d e; do head -c 1000 /dev/zero | tr '\\0' $c; done; exit 3";
  try {
    loggedCommand(dir.path(), bash(script));
    FAIL() << "the command failed";
  } catch (const Error& e) {
    const std::string log = readAll(dir.path() / "install.log");
    ASSERT_EQ(log.size(), 5000u);
    // The message keeps the last 1600 of 5000 bytes. It starts at offset 3400, inside the fourth
    // letter's block, and so holds 600 times d and 1000 times e.
    EXPECT_EQ(e.message(), "Installation stopped. " + log.substr(5000 - 1600));
  }

  // A shorter log is given whole, invalid UTF-8 replaced.
  qv::testing::TempDir small;
  try {
    loggedCommand(small.path(), bash("printf 'bad \\xff byte'; exit 1"));
    FAIL() << "the command failed";
  } catch (const Error& e) {
    // The single byte 0xFF becomes the replacement character U+FFFD, which takes three bytes in
    // UTF-8.
    EXPECT_EQ(e.message(), "Installation stopped. bad \xEF\xBF\xBD byte");
  }
}

TEST(LoggedCommand, ProgramThatCannotStartFailsWithTheSystemText) {
  qv::testing::TempDir dir;
  LoggedCommand missing{.program = "qv-no-such-program", .args = {}, .env = {}, .input = std::nullopt};
  try {
    loggedCommand(dir.path(), missing);
    FAIL() << "the command failed";
  } catch (const Error& e) {
    // A program that never started produced no output, so the message is the plain errno text
    // without the "Installation stopped." prefix.
    EXPECT_EQ(e.message(), Error::fromErrno(ENOENT).message());
  }
}

TEST(EarlierScript, TheResumeWaitsForTheScriptsOwnLock) {
  qv::testing::TempDir base;
  const fs::path root = base.path() / "quorvelin-local";
  fs::create_directories(root);
  const fs::path marker = base.path() / "script-ended";
  // Stands for an install script left running by a killed controller.
  process::Child script = process::spawn(process::Options{
      .program = "flock",
      .args = {(root / "install.lock").string(), "bash", "-c", "sleep 1; touch " + marker.string()}});
  // Polls for up to about a second. flock creates the file before it holds the lock, so the file
  // alone does not prove the lock is taken; hence the extra pause below.
  for (int i = 0; i < 100 && !fs::exists(root / "install.lock"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // flock has taken it
  waitForEarlierScript(base.path().string());
  // The script touches the marker after its one-second sleep, while flock still holds the lock.
  // The marker is there only if the wait lasted until the script was done.
  EXPECT_TRUE(fs::exists(marker));
  script.wait();

  waitForEarlierScript((base.path() / "nothing-installed").string());  // returns at once
}

TEST(PrepareRuntimeHelper, RunsOnlyTheCarriedScriptWithItsOwnContext) {
  if (::geteuid() != 0) GTEST_SKIP() << "the helper serves root only";
  crypto::init();
  qv::testing::TempDir dir;
  const fs::path out = dir.path() / "ran";
  // printf repeats its format for $0 and each argument, so every value ends in a bar and an empty
  // one still shows.
  const InstallPayload payload{"printf '%s|' \"$0\" \"$@\" > '" + out.string() + "'; head -c 64 > /dev/null",
                               "ctx"};
  const RuntimeConfig config{"desktop", 2048, 30, ""};
  const ScriptInputs carried = scriptInputs(config, payload, std::string(64, 'f'), "");
  EXPECT_EQ(prepareRuntime(helperInput(carried), payload), 0);
  // The closing double bar is the empty last argument. The 30 comes from the config, and the
  // version and installation id from the carried inputs.
  EXPECT_EQ(readAll(out), "install|30|" + carried.version + "|" + carried.installationId + "||");

  fs::remove(out);
  // The script is the same and only the context differs, so the refusal can come from the context
  // alone.
  const InstallPayload other{payload.script, "another context"};
  const ScriptInputs foreign = scriptInputs(config, other, std::string(64, 'f'), "");
  try {
    prepareRuntime(helperInput(foreign), payload);
    // ADD_FAILURE lets the test go on, so the check that the script did not run is still made.
    ADD_FAILURE() << "a foreign context was accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), kForeignContext);
  }
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace qv::runtime
