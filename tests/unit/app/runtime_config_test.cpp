/*
 * Follows an installation's settings from the submitted form to the commands that carry them out.
 * The form is checked against the machine and any stored configuration, and the configuration is
 * then stored as JSON. Together with the payload and credential it becomes script inputs, which
 * are split between arguments and standard input for bash, WSL or the privileged helper. Names and
 * versions are cut from SHA-256 digests, so the tests that compute them directly call
 * crypto::init() first.
 */
#include "qv/crypto.hpp"
#include "runtime/config.hpp"
#include "runtime/host_install.hpp"
#include "runtime/provisioning.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace qv::runtime {
namespace {

namespace json = boost::json;

// Reduces the result to one string, "ok" or the error message, so a table can compare both. With
// no stored configuration the form counts as a first installation. The body must be a JSON object,
// as parsing throws otherwise.
std::string check(const char* body, std::optional<std::int64_t> machine = 65536,
                  std::optional<RuntimeConfig> stored = std::nullopt) {
  auto result = checkInstallForm(json::parse(body).as_object(), machine, stored);
  return result ? "ok" : result.error();
}

// The limits are inclusive: memory from 1024 to the machine's 65536, disk from 10 to 500. The
// cases sit on both sides of them, such as 1023 and 65537. Numbers given as text or with a
// fraction are refused, and so is a missing location, though an empty one is fine.
TEST(InstallForm, ChecksRunInOrderWithTheirMessages) {
  const std::string form(kInvalidForm), where(kInvalidLocation), fixed(kFixedReservation);
  const struct {
    const char* body;
    std::string expected;
  } cases[] = {
      {R"({"mode":"desktop","memory":1024,"disk":10,"location":""})", "ok"},
      {R"({"mode":"server","memory":65536,"disk":500,"location":"/mnt/data"})", "ok"},
      {R"({"mode":"Desktop","memory":2048,"disk":20,"location":""})", form},
      {R"({"mode":"desktop","memory":1023,"disk":20,"location":""})", form},
      {R"({"mode":"desktop","memory":65537,"disk":20,"location":""})", form},
      {R"({"mode":"desktop","memory":2048,"disk":9,"location":""})", form},
      {R"({"mode":"desktop","memory":2048,"disk":501,"location":""})", form},
      {R"({"mode":"desktop","memory":"2048","disk":20,"location":""})", form},
      {R"({"mode":"desktop","memory":2048.5,"disk":20,"location":""})", form},
      {R"({"mode":"desktop","memory":2048,"disk":20})", form},
      // The form's own check comes before the location's.
      {R"({"mode":"desktop","memory":1023,"disk":20,"location":"relative"})", form},
      {R"({"mode":"desktop","memory":2048,"disk":20,"location":"relative/dir"})", where},
      {R"({"mode":"desktop","memory":2048,"disk":20,"location":"/mnt/../etc"})", where},
      {R"({"mode":"desktop","memory":2048,"disk":20,"location":"/mnt/a\nb"})", where},
      {R"({"mode":"desktop","memory":2048,"disk":20,"location":"/mnt/a\u0000b"})", where},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.body), c.expected) << c.body;
}

TEST(InstallForm, MemoryIsBoundedByTheMachine) {
  const char* body = R"({"mode":"desktop","memory":4096,"disk":20,"location":""})";
  EXPECT_EQ(check(body, 4096), "ok");
  EXPECT_EQ(check(body, 4095), kInvalidForm);
  // Without the machine's figure the bound is 1024.
  EXPECT_EQ(check(body, std::nullopt), kInvalidForm);
  // The lowest memory the form takes still fits, so an unknown machine size does not block
  // installation.
  EXPECT_EQ(check(R"({"mode":"desktop","memory":1024,"disk":20,"location":""})", std::nullopt), "ok");
}

TEST(InstallForm, OnlyTheModeMayChangeAfterTheFirstInstallation) {
  const RuntimeConfig stored{"desktop", 2048, 20, ""};
  // The values sent again must equal the stored ones. The later cases change one of them each and
  // stay within the form's limits, so the refusal comes from the comparison with the stored
  // configuration.
  EXPECT_EQ(check(R"({"mode":"server","memory":2048,"disk":20,"location":""})", 16384, stored), "ok");
  EXPECT_EQ(check(R"({"mode":"desktop","memory":2048,"disk":21,"location":""})", 16384, stored),
            kFixedReservation);
  EXPECT_EQ(check(R"({"mode":"desktop","memory":3000,"disk":20,"location":""})", 16384, stored),
            kFixedReservation);
  EXPECT_EQ(check(R"({"mode":"desktop","memory":2048,"disk":20,"location":"/mnt/x"})", 16384, stored),
            kFixedReservation);
}

TEST(RuntimeConfig, StoredAsCompactJsonInTheFixedOrder) {
  const RuntimeConfig config{"server", 4096, 32, "/mnt/disk"};
  EXPECT_EQ(toJson(config), R"({"mode":"server","memory":4096,"disk":32,"location":"/mnt/disk"})");
  // Reading back what was written must give an equal configuration, while incomplete or malformed
  // text gives no value instead of an exception.
  EXPECT_EQ(parseConfig(toJson(config)), config);
  EXPECT_FALSE(parseConfig("{}"));
  EXPECT_FALSE(parseConfig("not json"));
}

TEST(DerivedNames, ComeFromTheDataDirectoryTheContextAndTheCredential) {
  crypto::init();
  const std::string tag = instanceTag("/home/a/.local/share/quorvelin-local");
  // The tag is the first 10 hex digits of the path's digest, so the same directory leads to the
  // same name on every run and another directory to a different one.
  EXPECT_EQ(tag, crypto::sha256Hex("/home/a/.local/share/quorvelin-local").substr(0, 10));
  EXPECT_NE(tag, instanceTag("/home/b/.local/share/quorvelin-local"));
  EXPECT_EQ(distributionName("/d"), "Quorvelin-" + instanceTag("/d"));
  EXPECT_EQ(agentVersion("context"), crypto::sha256Hex("context").substr(0, 16));
  EXPECT_EQ(installationId(std::string(64, 'a')), crypto::sha256Hex(std::string(64, 'a')).substr(0, 24));
}

// Inputs that differ between tests only in the base directory. The context starts with the two
// bytes that mark gzip data, so it is not valid text and has to be encoded before it can travel as
// a line.
ScriptInputs sampleInputs(std::string base = "") {
  crypto::init();
  const InstallPayload payload{"echo script", "\x1f\x8b context bytes"};
  return scriptInputs(RuntimeConfig{"desktop", 2048, 24, base}, payload, std::string(64, 'b'),
                      std::move(base));
}

TEST(InstallScript, ParametersAndStandardInput) {
  const ScriptInputs in = sampleInputs();
  // The script reads its parameters by position, so an empty base is still passed as a last, empty
  // argument. The credential is absent here: only its derived identifier appears among the
  // arguments, which other processes may be able to list.
  EXPECT_EQ(scriptArgs(in), (std::vector<std::string>{"install", "24", agentVersion("\x1f\x8b context bytes"),
                                                      installationId(std::string(64, 'b')), ""}));
  const std::string bytes = "\x1f\x8b context bytes";
  const std::string expected64 =
      crypto::base64({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  // Two lines, the credential and then the context in base64. Base64 keeps line feeds in the
  // context from being taken for the end of the line.
  EXPECT_EQ(scriptStdin(in), std::string(64, 'b') + "\n" + expected64 + "\n");

  const auto direct = directInstallCommand("echo script", in);
  EXPECT_EQ(direct.program, "bash");
  EXPECT_EQ(direct.args.at(0), "-c");
  EXPECT_EQ(direct.args.at(1), "echo script");
  // After bash -c and the script text, the next argument becomes $0, so "install" is $0 and the
  // disk size is $1.
  EXPECT_EQ(direct.args.at(2), "install");
  EXPECT_EQ(direct.input, scriptStdin(in));

  const auto wsl = wslInstallCommand("Quorvelin-0123456789", "echo script", in);
  EXPECT_EQ(wsl.program, "wsl.exe");
  // The script and its parameters are the same as in the direct command; --exec starts bash
  // without going through the distribution's default shell.
  EXPECT_EQ(wsl.args, (std::vector<std::string>{"--distribution", "Quorvelin-0123456789", "--user", "root",
                                                "--exec", "bash", "-c", "echo script", "install", "24",
                                                in.version, in.installationId, ""}));
}

TEST(PrepareRuntimeHelper, InputRoundTripsAndRefusesAnythingElse) {
  const ScriptInputs in = sampleInputs("/mnt/disk");
  const std::string text = helperInput(in);
  const auto parsed = parseHelperInput(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(scriptArgs(*parsed), scriptArgs(in));
  EXPECT_EQ(scriptStdin(*parsed), scriptStdin(in));
  EXPECT_TRUE(parseHelperInput(helperInput(sampleInputs(""))));

  // Alters one field of a copy and serializes it, so a refused case differs from the accepted text
  // in that field alone.
  const auto with = [&in](auto change) {
    ScriptInputs copy = in;
    change(copy);
    return helperInput(copy);
  };
  // The disk limits are those of the form. The version must be lower-case hex, and the base is
  // either empty or a single plain name under /mnt: /mnt/disk passes, while /mnt/a/b and /mnt/..
  // do not.
  const std::string refused[] = {
      "",
      text + "extra\n",
      text.substr(0, text.size() - 1),  // no final line feed
      with([](ScriptInputs& i) { i.disk = "9"; }),
      with([](ScriptInputs& i) { i.disk = "501"; }),
      with([](ScriptInputs& i) { i.disk = "+20"; }),
      with([](ScriptInputs& i) { i.version = "ABCDEF0123456789"; }),
      with([](ScriptInputs& i) { i.installationId = "short"; }),
      with([](ScriptInputs& i) { i.base = "/var/lib"; }),
      with([](ScriptInputs& i) { i.base = "/mnt/.."; }),
      with([](ScriptInputs& i) { i.base = "/mnt/a/b"; }),
      with([](ScriptInputs& i) { i.base = "/mnt/$(reboot)"; }),
      with([](ScriptInputs& i) { i.credential = std::string(63, 'a'); }),
      with([](ScriptInputs& i) { i.contextBase64 = "not base64!"; }),
  };
  for (const auto& input : refused) EXPECT_EQ(parseHelperInput(input).error(), kInvalidHelperInput) << input;
}

TEST(WslScript, CommandEnvironmentAndKeepAlive) {
  const RuntimeConfig defaults{"desktop", 2048, 24, ""};
  const std::string tag = instanceTag("/data");
  // The distribution goes into a folder named by the tag, either below the data directory's
  // workloads folder or directly below the chosen location. The separator is a backslash even when
  // this runs on Linux.
  EXPECT_EQ(distributionLocation("/data", defaults), "/data\\workloads\\" + tag);
  EXPECT_EQ(distributionLocation("/data", RuntimeConfig{"desktop", 2048, 24, "D:\\WSL"}), "D:\\WSL\\" + tag);

  const auto command = wslScriptCommand("/data", defaults);
  EXPECT_EQ(command.program, "powershell.exe");
  EXPECT_EQ(command.args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command",
                                                    std::string(wslScript())}));
  EXPECT_FALSE(command.input);
  // Paths reach the script through the environment, so its text stays constant and a quote or
  // space in a path cannot change its meaning.
  EXPECT_EQ(command.env, (std::vector<std::pair<std::string, std::string>>{
                             {"QUORVELIN_WSL_LOCATION", "/data\\workloads\\" + tag},
                             {"QUORVELIN_WSL_MARKER", "/data/wsl-restart.pending"},
                             {"QUORVELIN_INSTANCE", tag}}));
  // Fragments are compared, not the whole script, so other parts of it may change without touching
  // this test.
  const std::string_view script = wslScript();
  for (const char* text :
       {"$ErrorActionPreference = 'Stop'", "--install --no-distribution --no-launch", "-Verb RunAs", "3010",
        "'waiting'", "exit 2", "Restart Windows to finish enabling WSL2. Then reopen Quorvelin.",
        "--install --distribution Ubuntu-24.04 --name $name --location "
        "$env:QUORVELIN_WSL_LOCATION --no-launch --version 2",
        "-d $name -u root --exec test -d /run/systemd/system"}) {
    EXPECT_NE(script.find(text), std::string_view::npos) << text;
  }
  // WSL shuts down a distribution that has nothing running, and a sleep without end prevents that.
  EXPECT_EQ(keepAliveCommand("Quorvelin-x").args,
            (std::vector<std::string>{"-d", "Quorvelin-x", "-u", "root", "--exec", "sleep", "infinity"}));
}

}  // namespace
}  // namespace qv::runtime
