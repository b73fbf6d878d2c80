// The calls between the program and the agent: the paths and query texts the program sends, and
// the bodies as bytes, which stored data and the other edition rely on.
#include "qv/agent_contract.hpp"

#include <gtest/gtest.h>

namespace qv::agent_contract {
namespace {

namespace json = boost::json;

TEST(AgentContract, PatternsAreFilledInOrder) {
  const struct {
    std::string_view pattern;
    std::vector<std::string_view> values;
    std::string_view path;
  } cases[] = {
      {route::kProjects, {}, "/projects"},
      {route::kState, {"p-1"}, "/projects/p-1/state"},
      {route::kRestore, {"p-1", "b-2"}, "/projects/p-1/backups/b-2/restore"},
      {route::kStream, {"logs"}, "/ws/logs"},
      // A value short of the pattern's names leaves the rest as it stands.
      {route::kBackup, {"p-1"}, "/projects/p-1/backups/{backupId}"},
  };
  for (const auto& c : cases) {
    std::string filled;
    // A braced list has its length fixed in the source, so each count of values needs its own
    // call. The default branch reads two values; a case with three would have its last one
    // ignored.
    switch (c.values.size()) {
      case 0:
        filled = path(c.pattern, {});
        break;
      case 1:
        filled = path(c.pattern, {c.values[0]});
        break;
      default:
        filled = path(c.pattern, {c.values[0], c.values[1]});
        break;
    }
    EXPECT_EQ(filled, c.path) << c.pattern;
  }
}

// The rules are those of form encoding, not of a path: a space becomes + and a slash %2F, so a
// literal + must become %2B. Letters, digits and * - . _ stay as they are, while ~ is encoded.
TEST(AgentContract, FileQueryValuesAreFormEncoded) {
  const struct {
    std::string_view root, path, query;
  } cases[] = {
      {"/data", "", "?root=%2Fdata&path="},
      {"/usr/share/nginx/html", "my docs/a b.txt",
       "?root=%2Fusr%2Fshare%2Fnginx%2Fhtml&path=my+docs%2Fa+b.txt"},
      // Separators of the query itself cannot be smuggled in through a name.
      {"/data", "x&root=/etc#y", "?root=%2Fdata&path=x%26root%3D%2Fetc%23y"},
      {"/data", "A-z_0.9*~+%", "?root=%2Fdata&path=A-z_0.9*%7E%2B%25"},
      {"/data", "caf\xc3\xa9", "?root=%2Fdata&path=caf%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(fileQuery(c.root, c.path), c.query) << c.path;
  // The wipe parameter is written just when it is asked for; false leaves it out instead of
  // sending wipe=0.
  EXPECT_EQ(importQuery("/my site", true), "?path=%2Fmy+site&wipe=1");
  EXPECT_EQ(importQuery("/data", false), "?path=%2Fdata");
}

TEST(AgentContract, BodiesKeepTheirBytes) {
  // TITLE goes in before A and must come out before it: the object keeps insertion order, and
  // sorting the keys would change the bytes.
  json::object values;
  values["TITLE"] = "Hi";
  values["A"] = "b";
  EXPECT_EQ(json::serialize(toJson(ResolveRequest{"static-site", values, 32000})),
            R"({"key":"static-site","values":{"TITLE":"Hi","A":"b"},"publicPort":32000})");
  EXPECT_EQ(json::serialize(toJson(BackupRequest{"b-1", 1073741824})),
            R"({"backupId":"b-1","maxBytes":1073741824})");
  EXPECT_EQ(json::serialize(toJson(BackupReply{512})), R"({"sizeBytes":512})");
  EXPECT_EQ(json::serialize(toJson(TransportReply{"wsl"})), R"({"mode":"wsl"})");
}

TEST(AgentContract, RepliesAreReadOrRefused) {
  EXPECT_EQ(backupReplyOf(json::parse(R"({"sizeBytes":7})"))->sizeBytes, 7);
  // The largest signed 64-bit value is still read. One more, in the list below, fits only an
  // unsigned number and is refused, as are negative sizes.
  EXPECT_EQ(backupReplyOf(json::parse(R"({"sizeBytes":9223372036854775807})"))->sizeBytes, INT64_MAX);
  // Wrong types, a missing member and a body that is no object all give an empty result, so a
  // caller has to test it before reading sizeBytes.
  for (const char* bad : {R"({"sizeBytes":-1})", R"({"sizeBytes":9223372036854775808})",
                          R"({"sizeBytes":"7"})", R"({})", R"([7])"}) {
    EXPECT_FALSE(backupReplyOf(json::parse(bad))) << bad;
  }
  EXPECT_EQ(transportReplyOf(json::parse(R"({"mode":"none"})"))->mode, "none");
  EXPECT_FALSE(transportReplyOf(json::parse(R"({"mode":1})")));
  EXPECT_EQ(errorOf(json::parse(R"({"error":"No such project"})")), "No such project");
  // An error member that is not text counts as no error text; 42 is not turned into "42".
  EXPECT_FALSE(errorOf(json::parse(R"({"error":42})")));
}

}  // namespace
}  // namespace qv::agent_contract
