/*
 * Checks how JSON request bodies become a ProjectSpec or an SSH enable request, and which names
 * are accepted as identifiers and variables. Most cases start from one small valid body, change a
 * field and look either at the parsed result or at the error. The exact message texts are part of
 * what is checked, along with status 400 in the tables of refused bodies, so rewording a message
 * in the parser means changing the tables here. Limits are tried on both sides, with the last
 * accepted value in one test and the first refused one in another.
 */
#include "model/spec.hpp"
#include "qv/error.hpp"

#include <gtest/gtest.h>

namespace qv::agent {
namespace {

namespace json = boost::json;

// The smallest body these tests rely on being accepted. It is built afresh on each call, so a test
// may alter its copy freely.
json::object minimal() {
  return {{"id", "demo-1"}, {"image", "nginx:alpine"}, {"cpuLimit", 0.5}, {"memLimitMb", 256}};
}

// The message and status of the error parsing throws, or "(no error)".
std::pair<std::string, int> failureOf(const json::value& body) {
  // Only Error is turned into a result. Another exception type escapes and fails the calling test,
  // and a body that parses yields status 0, which cannot be mistaken for 400.
  try {
    parseProjectSpec(body);
  } catch (const Error& e) {
    return {e.message(), e.status()};
  }
  return {"(no error)", 0};
}

// The body also holds a key the schema does not know, "somethingNew", and parsing must succeed
// despite it.
TEST(ProjectSpecTest, ReadsEveryFieldAndDropsUnknownOnes) {
  json::value body = json::parse(R"({
    "id": "Game-7", "image": "wolveix/satisfactory-server:latest", "presetKey": "satisfactory",
    "startStopped": true, "tcpPorts": [7777, 8888], "udpPorts": [7777],
    "env": {"MAXPLAYERS": "4"}, "storageGb": 40, "httpPort": null, "cpuLimit": 4, "memLimitMb": 8192,
    "volumePath": "/config", "ports": {"7777": 30010, "8888": "30011"},
    "command": ["run", "--fast"], "secrets": {"ADMIN_PASS": "s3cret"}, "somethingNew": {"x": 1}
  })");
  ProjectSpec spec = parseProjectSpec(body);
  EXPECT_EQ(spec.id, "Game-7");
  EXPECT_EQ(spec.image, "wolveix/satisfactory-server:latest");
  EXPECT_EQ(spec.preset(), "satisfactory");
  EXPECT_TRUE(spec.startStopped);
  EXPECT_EQ(spec.tcpPorts, (std::vector<int>{7777, 8888}));
  EXPECT_EQ(spec.udpPorts, (std::vector<int>{7777}));
  EXPECT_EQ(spec.env, (std::map<std::string, std::string>{{"MAXPLAYERS", "4"}}));
  EXPECT_EQ(spec.storageGb, 40);
  // The body has an explicit null for httpPort, which must read as no port rather than as an
  // error.
  EXPECT_FALSE(spec.httpPort);
  EXPECT_DOUBLE_EQ(spec.cpuLimit, 4);
  EXPECT_EQ(spec.memLimitMb, 8192);
  EXPECT_EQ(spec.volumePath, "/config");
  // JSON object keys are strings, so "7777" has to become the integer 7777. The value may be a
  // number (30010) or a numeric string ("30011").
  EXPECT_EQ(spec.ports, (std::map<int, int>{{7777, 30010}, {8888, 30011}}))
      << "numeric strings are converted";
  // Asserted first because the next line dereferences the optional.
  ASSERT_TRUE(spec.command);
  EXPECT_EQ(*spec.command, (std::vector<std::string>{"run", "--fast"}));
  EXPECT_EQ(spec.secrets, (SecretMap{{"ADMIN_PASS", "s3cret"}}));
}

// Covers the fields minimal() leaves out. Optional ones without a default stay unset, while
// storageGb becomes 10 and volumePath "/data".
TEST(ProjectSpecTest, OptionalFieldsTakeTheirDefaults) {
  ProjectSpec spec = parseProjectSpec(minimal());
  EXPECT_FALSE(spec.presetKey);
  EXPECT_FALSE(spec.startStopped);
  EXPECT_TRUE(spec.tcpPorts.empty());
  EXPECT_TRUE(spec.env.empty());
  EXPECT_EQ(spec.storageGb, 10);
  EXPECT_FALSE(spec.httpPort);
  EXPECT_EQ(spec.volumePath, "/data");
  EXPECT_TRUE(spec.ports.empty());
  EXPECT_FALSE(spec.command);
  EXPECT_FALSE(spec.hasSecrets());
}

// The first values beyond these limits, such as 65537 for memLimitMb or 2001 for storageGb, are in
// the table of refused bodies.
TEST(ProjectSpecTest, BoundsAreInclusive) {
  json::object body = minimal();
  body["cpuLimit"] = 16;
  body["memLimitMb"] = 65536;
  body["storageGb"] = 2000;
  body["httpPort"] = 65535;
  // Uses both ends of the port range at once: 1 as the key and 65535 as the value.
  body["ports"] = {{"1", 65535}};
  ProjectSpec high = parseProjectSpec(body);
  EXPECT_EQ(high.memLimitMb, 65536);
  EXPECT_EQ(high.storageGb, 2000);
  EXPECT_EQ(high.httpPort, 65535);
  // Zero itself is refused for cpuLimit, so the lower end is tried with a small positive value
  // instead.
  body["cpuLimit"] = 0.01;
  body["memLimitMb"] = 64.0;  // an integral number written as a double is an integer
  body["storageGb"] = 1;
  ProjectSpec low = parseProjectSpec(body);
  EXPECT_EQ(low.memLimitMb, 64);
  EXPECT_EQ(low.storageGb, 1);
}

// An identifier at the limit leaves room for every name derived from it; one past it is refused
// where it enters, not later by a derived name.
TEST(ProjectSpecTest, IdentifierLimitLeavesRoomForDerivedNames) {
  // The longest suffix below, "-stage-" plus 16 hexadecimal digits, has 23 characters, so the
  // longest derived key is 127 + 23 = 150. Raising the id limit or lengthening a suffix must keep
  // that sum within kProjectKeyMax.
  const std::string longest(kProjectIdMax, 'a');
  EXPECT_EQ(kProjectIdMax, 127u);
  EXPECT_TRUE(isProjectId(longest));
  EXPECT_FALSE(isProjectId(longest + "a"));
  for (const std::string suffix :
       {"-stage-0123456789abcdef", "-previous-layout", "-previous", "-reconfigure", "-undo"}) {
    EXPECT_TRUE(isProjectKey(longest + suffix)) << suffix;
    // The throwing check must agree with the predicate on the same key.
    EXPECT_NO_THROW(checkProjectKey(longest + suffix)) << suffix;
  }
  // A key has its own, larger limit than an id; one character past it is refused.
  EXPECT_FALSE(isProjectKey(std::string(kProjectKeyMax + 1, 'a')));
  EXPECT_FALSE(isProjectKey(""));
  EXPECT_FALSE(isProjectKey("a_b"));
  json::object body = minimal();
  body["id"] = longest;
  EXPECT_EQ(parseProjectSpec(body).id, longest);
}

TEST(ProjectSpecTest, RefusesBodiesOutsideTheSchema) {
  struct Case {
    const char* field;
    json::value value;  // null: the field is removed
    std::string message;
  };
  // Several rows pin a rule that is easy to lose. A bad list element is reported under the list's
  // name, as with 70000 in tcpPorts. A port string must be numeric throughout, so "30000x" is
  // refused rather than read as 30000. Bad secret names are reported without the "invalid body:"
  // prefix.
  const std::vector<Case> cases = {
      {"id", nullptr, "invalid body: id is required"},
      {"id", "", "invalid body: id must be 1-127 ASCII letters, digits or \"-\""},
      {"id", "a_b", "invalid body: id must be 1-127 ASCII letters, digits or \"-\""},
      {"id", "../x", "invalid body: id must be 1-127 ASCII letters, digits or \"-\""},
      {"id", json::string(std::string(128, 'a')),
       "invalid body: id must be 1-127 ASCII letters, digits or \"-\""},
      {"id", 7, "invalid body: id must be a string"},
      {"image", "", "invalid body: image must not be empty"},
      {"image", nullptr, "invalid body: image is required"},
      {"cpuLimit", nullptr, "invalid body: cpuLimit is required"},
      {"cpuLimit", 0, "invalid body: cpuLimit must be a number greater than 0 and at most 16"},
      {"cpuLimit", 16.5, "invalid body: cpuLimit must be a number greater than 0 and at most 16"},
      {"cpuLimit", "2", "invalid body: cpuLimit must be a number greater than 0 and at most 16"},
      {"memLimitMb", 63, "invalid body: memLimitMb must be an integer from 64 to 65536"},
      {"memLimitMb", 65537, "invalid body: memLimitMb must be an integer from 64 to 65536"},
      {"memLimitMb", 128.5, "invalid body: memLimitMb must be an integer from 64 to 65536"},
      {"storageGb", 0, "invalid body: storageGb must be an integer from 1 to 2000"},
      {"storageGb", 2001, "invalid body: storageGb must be an integer from 1 to 2000"},
      {"httpPort", 0, "invalid body: httpPort must be an integer from 1 to 65535"},
      {"tcpPorts", json::array{80, 70000}, "invalid body: tcpPorts must be an integer from 1 to 65535"},
      {"udpPorts", "19132", "invalid body: udpPorts must be a list of ports"},
      {"startStopped", "yes", "invalid body: startStopped must be a boolean"},
      {"env", json::object{{"A", 1}}, "invalid body: env.A must be a string"},
      {"env", json::object{{"A=B", "x"}}, "invalid body: env names must be non-empty and contain no \"=\""},
      {"volumePath", "data", "invalid body: volumePath must be an absolute path"},
      {"volumePath", "/", "invalid body: volumePath must be an absolute path"},
      {"volumePath", "/data/../etc", "invalid body: volumePath must not contain \".\" or \"..\""},
      {"volumePath", "/data dir",
       "invalid body: volumePath may hold only letters, digits, \"_\", \".\" and \"-\""},
      {"ports", json::object{{"80a", 30000}}, "invalid body: ports.80a must name a port from 1 to 65535"},
      {"ports", json::object{{"0", 30000}}, "invalid body: ports.0 must name a port from 1 to 65535"},
      {"ports", json::object{{"80", "30000x"}}, "invalid body: ports.80 must map to a port from 1 to 65535"},
      {"ports", json::object{{"80", 65536}}, "invalid body: ports.80 must map to a port from 1 to 65535"},
      {"command", json::array{"ok", 1}, "invalid body: command must be a string"},
      {"secrets", json::object{{"1ABC", "x"}}, "Invalid environment variable name."},
      {"secrets", json::object{{"MY-KEY", "x"}}, "Invalid environment variable name."},
  };
  for (const auto& c : cases) {
    // Each row starts from a valid body, so the changed field is the sole reason for the refusal.
    json::object body = minimal();
    // A null value stands for a missing field here, so this table does not try an explicit JSON
    // null.
    if (c.value.is_null())
      body.erase(c.field);
    else
      body[c.field] = c.value;
    auto [message, status] = failureOf(body);
    EXPECT_EQ(message, c.message) << c.field << " = " << json::serialize(c.value);
    EXPECT_EQ(status, 400) << c.field;
  }
  // A body that is not an object has no field to blame, so the message names none.
  EXPECT_EQ(failureOf(json::array{}).first, "invalid body: must be a JSON object");
}

TEST(ProjectSpecTest, SecretNamesFollowShellVariableRules) {
  for (const char* good : {"A", "_x", "DISCORD_TOKEN", "a1_B2"}) EXPECT_TRUE(isEnvName(good)) << good;
  // The last name is a letter outside ASCII, which is refused along with a leading digit,
  // punctuation and the empty name.
  for (const char* bad : {"", "1ABC", "A-B", "A B", "A=B", "É"}) EXPECT_FALSE(isEnvName(bad)) << bad;
}

TEST(SshEnableRequestTest, ParsesAndChecks) {
  // Inside the raw string, \n is a JSON escape that the parser decodes into a real line end at the
  // end of the key.
  auto ok =
      parseSshEnableRequest(json::parse(R"({"publicKey": "ssh-ed25519 AAAA me@host\n", "port": 30022})"));
  EXPECT_EQ(ok.publicKey, "ssh-ed25519 AAAA me@host") << "a pasted line end is trimmed";
  EXPECT_EQ(ok.port, 30022);

  struct Case {
    const char* body;
    const char* message;
  };
  // A line break within the key is refused, whereas one at its end is trimmed. Blanks alone count
  // as empty. The port must be a JSON number: "22" is refused, unlike the numeric strings allowed
  // as values in a project's ports.
  const Case cases[] = {
      {R"({"port": 30022})", "invalid body: publicKey is required"},
      {R"({"publicKey": "  ", "port": 30022})", "invalid body: publicKey must not be empty"},
      {R"({"publicKey": "ssh-rsa A\nssh-rsa B", "port": 30022})",
       "invalid body: publicKey must be a single line"},
      {R"({"publicKey": "ssh-rsa A", "port": 0})", "invalid body: port must be an integer from 1 to 65535"},
      {R"({"publicKey": "ssh-rsa A", "port": "22"})",
       "invalid body: port must be an integer from 1 to 65535"},
      {R"({"publicKey": "ssh-rsa A"})", "invalid body: port is required"},
  };
  for (const auto& c : cases) {
    // Stays in place if nothing is thrown, so a body accepted by mistake shows up as a mismatch
    // below.
    std::string message = "(no error)";
    try {
      parseSshEnableRequest(json::parse(c.body));
    } catch (const Error& e) {
      message = e.message();
      EXPECT_EQ(e.status(), 400);
    }
    EXPECT_EQ(message, c.message) << c.body;
  }
}

}  // namespace
}  // namespace qv::agent
