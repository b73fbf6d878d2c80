/*
 * Checks how command-line arguments become either options to run with or a text to print before
 * exiting. parse reads from left to right and throws an Error with an exact message, while
 * helperFlag looks separately for flags that must stand alone. Every parse gets the same default
 * data directory, so results do not depend on the user running the tests.
 */
#include "main/cli.hpp"
#include "qv/error.hpp"

#include <gtest/gtest.h>

namespace qv::cli {
namespace {

const std::filesystem::path kDefault = "/home/user/.local/share/quorvelin-local";

// The error text of a parse that must fail, or "" when it succeeded.
std::string failure(const std::vector<std::string>& args) {
  // Catches only Error; another exception type escapes and fails the test.
  try {
    (void)parse(args, kDefault);
    return "";
  } catch (const Error& error) {
    return error.message();
  }
}

Options options(const std::vector<std::string>& args) {
  // std::get throws if parse returned a text to print, so this is for arguments that should lead
  // to a run.
  return std::get<Options>(parse(args, kDefault));
}

// In "70000a" the value passes 65535 at the fifth digit, before the "a" is read; in "6553a" it is
// still 6553 there, so the bad character is reported. The last row passes because port 0 is judged
// after all arguments are read, when 80 has replaced it.
TEST(CommandLine, RefusesWithTheExactMessages) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"bogus"}, "Unknown argument. Run quorvelin --help."},
      {{"serve", "--manage-firewall"}, "Unknown argument. Run quorvelin --help."},
      {{"--port"}, "Missing port"},
      {{"serve", "--data-dir"}, "Missing data directory"},
      {{"--port", ""}, "cannot parse integer from empty string"},
      {{"--port", "+"}, "invalid digit found in string"},
      {{"--port", "-1"}, "invalid digit found in string"},
      {{"--port", "80a"}, "invalid digit found in string"},
      {{"--port", " 80"}, "invalid digit found in string"},
      {{"--port", "70000"}, "number too large to fit in target type"},
      {{"--port", "99999999999999999999999"}, "number too large to fit in target type"},
      // read left to right: the value overflows at the fifth digit, before the bad character
      {{"--port", "70000a"}, "number too large to fit in target type"},
      {{"--port", "+70000 "}, "number too large to fit in target type"},
      {{"--port", "7000a0"}, "invalid digit found in string"},
      {{"--port", "6553a"}, "invalid digit found in string"},
      {{"--port", "0"}, "Use an absolute data directory and a valid port."},
      {{"--data-dir", "relative/dir"}, "Use an absolute data directory and a valid port."},
      {{"--port", "0", "--port", "80"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.args), c.message) << c.args.back();
}

// A later mode or option replaces an earlier one, and an argument like "-psn_0_12345" is skipped
// without an error.
TEST(CommandLine, ReadsModesAndOptionsLeftToRight) {
  EXPECT_EQ(options({}).mode, Mode::Open);
  EXPECT_EQ(options({}).port, 18741);
  EXPECT_EQ(options({}).dataDir, kDefault);
  EXPECT_EQ(options({"serve", "link"}).mode, Mode::Link);
  EXPECT_EQ(options({"--https-worker"}).mode, Mode::HttpsWorker);
  EXPECT_EQ(options({"--port", "+8080"}).port, 8080);
  EXPECT_EQ(options({"--port", "65535"}).port, 65535);
  EXPECT_EQ(options({"--data-dir", "/a", "--data-dir", "/b"}).dataDir, "/b");
  EXPECT_EQ(options({"-psn_0_12345", "recover"}).mode, Mode::Recover);
}

// What follows the flag is not looked at, so neither "bogus" nor a "--port" without its value
// causes an error.
TEST(CommandLine, HelpAndVersionStopReadingAtOnce) {
  EXPECT_EQ(std::get<PrintAndExit>(parse({"--help", "bogus"}, kDefault)).text, kUsage);
  EXPECT_EQ(std::get<PrintAndExit>(parse({"serve", "-h"}, kDefault)).text, kUsage);
  EXPECT_EQ(std::get<PrintAndExit>(parse({"--version", "--port"}, kDefault)).text, "Quorvelin Local 0.1.0\n");
  // an error before the flag still wins
  EXPECT_EQ(failure({"bogus", "--help"}), "Unknown argument. Run quorvelin --help.");
}

// With another argument beside it the flag gives no helper, and parse refuses "--manage-firewall"
// as unknown.
TEST(CommandLine, HelperFlagsOnlyAsTheSoleArgument) {
  EXPECT_EQ(helperFlag({"--prepare-runtime"}), Helper::PrepareRuntime);
  EXPECT_EQ(helperFlag({"--register-startup"}), Helper::RegisterStartup);
  EXPECT_EQ(helperFlag({"--manage-firewall"}), Helper::ManageFirewall);
  EXPECT_EQ(helperFlag({"serve", "--manage-firewall"}), std::nullopt);
  EXPECT_EQ(helperFlag({}), std::nullopt);
}

}  // namespace
}  // namespace qv::cli
