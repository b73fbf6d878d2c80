/*
 * Tests the broker's decisions on requests meant for the container engine: which names, JSON
 * bodies, targets and volumes it accepts. classify turns a method and a target into an Op plus the
 * target to send to the engine, or into an error. The name patterns, parseStrict and
 * isProjectVolume are tested on their own, mostly with tables that pair an input with the expected
 * verdict. The reply and log helpers at the end cover what is answered and recorded when an
 * operation is refused or fails.
 */
#include "broker/policy.hpp"

#include <gtest/gtest.h>
#include <boost/url.hpp>

namespace qv::broker {
namespace {

TEST(ManagedContainer, NameAndLabelsDecide) {
  // Name and label must agree. With quorvelin.project=demo the accepted names are qv-demo,
  // qv-ssh-demo and qv-demo-previous-running or -stopped, while qv-demo-old and qv-other are
  // refused. With quorvelin.engine-managed the value must be exactly 1, and the name must still
  // have the managed form, so /web and /qv-a_b fail. The leading slash, which the engine puts
  // before names, makes no difference.
  struct Case {
    std::string name;
    std::string labels;
    bool managed;
  } cases[] = {
      {"/quorvelin-web-1", R"({"quorvelin.project":"web"})", false},
      {"/qv-demo", R"({"quorvelin.project":"demo"})", true},
      {"qv-demo", R"({"quorvelin.project":"demo"})", true},
      {"/qv-ssh-demo", R"({"quorvelin.project":"demo"})", true},
      {"/qv-demo-previous-running", R"({"quorvelin.project":"demo"})", true},
      {"/qv-demo-previous-stopped", R"({"quorvelin.project":"demo"})", true},
      {"/qv-demo-old", R"({"quorvelin.project":"demo"})", false},
      {"/qv-other", R"({"quorvelin.project":"demo"})", false},
      {"/qv-demo", R"({})", false},
      {"/qv-demo", R"({"quorvelin.project":"de mo"})", false},
      {"/qv-helper-1", R"({"quorvelin.engine-managed":"1"})", true},
      {"/qv-helper-1", R"({"quorvelin.engine-managed":"true"})", false},
      {"/web", R"({"quorvelin.engine-managed":"1"})", false},
      {"/qv-a_b", R"({"quorvelin.engine-managed":"1"})", false},
  };
  for (const auto& c : cases) {
    // The name alone does not identify a row, since /qv-demo appears with several label sets, so a
    // failure prints both.
    EXPECT_EQ(isManagedContainer(c.name, json::parse(c.labels).as_object()), c.managed)
        << c.name << " " << c.labels;
  }
}

TEST(Patterns, Boundaries) {
  EXPECT_TRUE(isProjectId(std::string(150, 'a')));
  EXPECT_FALSE(isProjectId(std::string(151, 'a')));
  // The limit of 180 counts what follows the prefix, so the longest accepted name has 183
  // characters. The prefix alone is refused, as it is for volumes and label keys below.
  EXPECT_TRUE(isManagedName("qv-" + std::string(180, 'a')));
  EXPECT_FALSE(isManagedName("qv-" + std::string(181, 'a')));
  EXPECT_FALSE(isManagedName("qv-"));
  EXPECT_TRUE(isVolumeName("qv-vol-demo"));
  EXPECT_FALSE(isVolumeName("qv-vol-"));
  EXPECT_TRUE(isNetworkName("qv-net-demo"));
  // Object ids are lower-case hex; 64 characters is the right length, so it is the capital A that
  // fails here.
  EXPECT_FALSE(isObjectId(std::string(64, 'A')));
  EXPECT_TRUE(isLabelKey("quorvelin.engine-managed"));
  EXPECT_FALSE(isLabelKey("quorvelin.Project"));
  EXPECT_FALSE(isLabelKey("quorvelin."));
  // A registry port, a path and a digest may appear together in one reference. The length limit is
  // 512 characters in total, and a leading dash is refused, so a reference cannot look like a
  // command line option.
  EXPECT_TRUE(isImageReference("registry:5000/library/busybox@sha256:" + std::string(64, 'a')));
  EXPECT_TRUE(isImageReference(std::string(512, 'a')));
  EXPECT_FALSE(isImageReference(std::string(513, 'a')));
  EXPECT_FALSE(isImageReference("-busybox"));
}

TEST(StrictJson, RefusesWhatTheEngineCouldReadOtherwise) {
  // The key b occurs three times but in three different objects, so this is no duplicate. Keys are
  // compared within one object only.
  EXPECT_TRUE(parseStrict(R"({"a":{"b":1},"c":[{"b":2},{"b":3}]})"));
  struct Case {
    std::string text, field;
  } cases[] = {
      {R"({"Image":"a","Image":"b"})", "body.duplicate-key"},
      {R"({"HostConfig":{"Privileged":false,"Privileged":true}})", "body.duplicate-key"},
      {R"({"Privileged":1,"Privil\u0065ged":2})", "body.duplicate-key"},
      {R"({"Image":"a"} {"Image":"b"})", "body"},
      {"not json", "body"},
      {"", "body"},
      {std::string(40, '[') + std::string(40, ']'), "body"},
      {R"({"Healthcheck":{"Retries":0e400}})", "body.number"},
      {R"({"HostConfig":{"Memory":1e400}})", "body.number"},
      {R"([-1E999])", "body.number"},
  };
  for (const auto& c : cases) {
    auto parsed = parseStrict(c.text);
    // An assertion rather than an expectation, because the next line reads the error, which exists
    // only when parsing failed.
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().field, c.field) << c.text;
  }
}

// One line of the request table. A refused row leaves engineTarget at its default, and the test
// does not look at it.
struct Row {
  std::string method, target;
  std::optional<Op> op;        // nullopt: refused
  std::string engineTarget{};  // what the engine gets, when allowed
};

// Sixty-four lower-case hex digits, the full length of an id. The table uses it as a container id,
// an exec id and an image digest; the short id abc is refused.
const std::string kId(64, 'c');

// What is not accepted explicitly is refused: an unknown path, a known path with the wrong method,
// a repeated parameter such as all=1&all=0, a trailing slash or a second version prefix. An escape
// in the path is refused even when it decodes to an ordinary character, as in qv%2Ddemo, while
// escapes in query values are decoded. An archive path may have 4096 characters including its
// slash; one more is refused. A tail above 10000 lines, here 10001, is refused rather than
// lowered.
TEST(RequestTable, EveryRequestAndEverythingElse) {
  // The engine target is built anew, not copied from the request. The version prefix is cut off,
  // and parameters come out in alphabetical order, so w=80&h=24 becomes h=24&w=80. A stop or
  // restart timeout of 600 is lowered to 10. fromImage and tag are joined with a colon, or with @
  // when the tag is a sha256 digest. Escapes that a query does not need are decoded, so %2Fdata
  // becomes /data. A change in order or encoding therefore has to be matched in these rows.
  const Row rows[] = {
      {"POST", "/control/quota", Op::Control, "/control/quota"},
      {"POST", "/control/reboot", std::nullopt},
      {"GET", "/control/quota", std::nullopt},
      {"GET", "/v1.43/info", Op::Info, "/info"},
      {"GET", "/v1.43/system/df", Op::SystemDf, "/system/df"},
      {"GET", "/containers/json?all=1&filters=%7B%22label%22%3A%5B%22quorvelin.project%22%5D%7D",
       Op::ListContainers, "/containers/json?all=1&filters=%7B%22label%22:%5B%22quorvelin.project%22%5D%7D"},
      {"GET", "/containers/json?filters=%7B%22status%22%3A%5B%22running%22%5D%7D", std::nullopt},
      {"GET", "/containers/json?size=1", std::nullopt},
      {"POST", "/v1.41/containers/create?name=qv-demo", Op::CreateContainer,
       "/containers/create?name=qv-demo"},
      {"POST", "/containers/create?name=quorvelin-web-1", std::nullopt},
      {"POST", "/images/create?fromImage=busybox&tag=stable", Op::PullImage,
       "/images/create?fromImage=busybox:stable"},
      {"POST", "/images/create?fromImage=busybox&tag=sha256:" + kId, Op::PullImage,
       "/images/create?fromImage=busybox@sha256:" + kId},
      {"POST", "/images/create?fromSrc=-", std::nullopt},
      {"GET", "/images/registry:5000/library/busybox:stable/json", Op::InspectImage,
       "/images/registry:5000/library/busybox:stable/json"},
      {"GET", "/images/json", std::nullopt},
      {"DELETE", "/images/busybox", std::nullopt},
      {"GET", "/volumes", Op::ListVolumes, "/volumes"},
      {"GET", "/volumes/qv-vol-demo", Op::InspectVolume, "/volumes/qv-vol-demo"},
      {"DELETE", "/volumes/qv-vol-demo", Op::DeleteVolume, "/volumes/qv-vol-demo"},
      {"GET", "/volumes/portainer_data", std::nullopt},
      {"POST", "/volumes/create", std::nullopt},
      {"GET", "/networks", Op::ListNetworks, "/networks"},
      {"POST", "/networks/create", Op::CreateNetwork, "/networks/create"},
      {"GET", "/networks/quorvelin-workloads", Op::InspectNetwork, "/networks/quorvelin-workloads"},
      {"GET", "/networks/qv-net-demo", Op::InspectNetwork, "/networks/qv-net-demo"},
      {"GET", "/networks/host", std::nullopt},
      {"DELETE", "/networks/qv-net-demo", Op::DeleteNetwork, "/networks/qv-net-demo"},
      {"DELETE", "/networks/quorvelin-workloads", std::nullopt},
      {"POST", "/networks/qv-net-demo/connect", Op::Connect, "/networks/qv-net-demo/connect"},
      {"POST", "/networks/qv-net-demo/disconnect", Op::Disconnect, "/networks/qv-net-demo/disconnect"},
      {"GET", "/containers/qv-demo/json", Op::ContainerInspect, "/containers/qv-demo/json"},
      {"GET", "/containers/" + kId + "/json", Op::ContainerInspect, "/containers/" + kId + "/json"},
      {"GET", "/containers/quorvelin-agent/json", std::nullopt},
      {"DELETE", "/containers/qv-demo?force=1&v=true", Op::ContainerDelete,
       "/containers/qv-demo?force=1&v=true"},
      {"DELETE", "/containers/qv-demo?link=1", std::nullopt},
      {"POST", "/containers/qv-demo/start", Op::ContainerStart, "/containers/qv-demo/start"},
      {"POST", "/containers/qv-demo/stop?t=600", Op::ContainerStop, "/containers/qv-demo/stop?t=10"},
      {"POST", "/containers/qv-demo/wait", Op::ContainerWait, "/containers/qv-demo/wait"},
      {"POST", "/containers/qv-demo/rename?name=qv-demo-previous-running", Op::ContainerRename,
       "/containers/qv-demo/rename?name=qv-demo-previous-running"},
      {"POST", "/containers/qv-demo/rename?name=agent", std::nullopt},
      {"POST", "/containers/qv-demo/rename", std::nullopt},
      {"POST", "/containers/qv-demo/exec", Op::ContainerExec, "/containers/qv-demo/exec"},
      {"GET", "/containers/qv-demo/logs?stdout=1&stderr=1&follow=1&tail=200", Op::ContainerLogs,
       "/containers/qv-demo/logs?follow=1&stderr=1&stdout=1&tail=200"},
      {"GET", "/containers/qv-demo/logs?tail=10001", std::nullopt},
      {"GET", "/containers/qv-demo/logs?tail=all", Op::ContainerLogs, "/containers/qv-demo/logs?tail=all"},
      {"GET", "/containers/qv-demo/logs?tail=-1", std::nullopt},
      {"GET", "/containers/qv-demo/stats?stream=0", Op::ContainerStats, "/containers/qv-demo/stats?stream=0"},
      {"GET", "/containers/qv-demo/archive?path=%2Fdata", Op::ArchiveGet,
       "/containers/qv-demo/archive?path=/data"},
      {"PUT", "/containers/qv-demo/archive?path=/data", Op::ArchivePut,
       "/containers/qv-demo/archive?path=/data"},
      {"HEAD", "/containers/qv-demo/archive?path=/data", Op::ArchiveHead,
       "/containers/qv-demo/archive?path=/data"},
      {"GET", "/containers/qv-demo/archive?path=/" + std::string(4095, 'a'), Op::ArchiveGet,
       "/containers/qv-demo/archive?path=/" + std::string(4095, 'a')},
      {"GET", "/containers/qv-demo/archive?path=/" + std::string(4096, 'a'), std::nullopt},
      {"GET", "/containers/qv-demo/archive", std::nullopt},
      {"POST", "/containers/qv-demo/attach?stream=1", std::nullopt},
      {"POST", "/containers/qv-demo/restart?t=600", Op::ContainerRestart, "/containers/qv-demo/restart?t=10"},
      {"POST", "/containers/qv-demo/restart?signal=SIGKILL", std::nullopt},
      {"POST", "/containers/qv-demo/update", Op::ContainerUpdate, "/containers/qv-demo/update"},
      {"POST", "/containers/qv-demo/update?x=1", std::nullopt},
      {"GET", "/containers/qv-demo/update", std::nullopt},
      {"GET", "/containers/qv-demo/export", std::nullopt},
      {"POST", "/containers/qv-demo/kill", std::nullopt},
      {"GET", "/exec/" + kId + "/json", Op::ExecInspect, "/exec/" + kId + "/json"},
      {"POST", "/exec/" + kId + "/start", Op::ExecStart, "/exec/" + kId + "/start"},
      {"POST", "/exec/" + kId + "/resize?w=80&h=24", Op::ExecResize, "/exec/" + kId + "/resize?h=24&w=80"},
      {"POST", "/exec/" + kId + "/resize?w=80&h=4097", std::nullopt},
      {"POST", "/exec/" + kId + "/resize?w=80", std::nullopt},
      {"POST", "/exec/abc/start", std::nullopt},
      {"POST", "/build", std::nullopt},
      {"GET", "/secrets", std::nullopt},
      {"GET", "/plugins", std::nullopt},
      {"POST", "/swarm/init", std::nullopt},
      {"GET", "/version", std::nullopt},
      {"GET", "/_ping", Op::Ping, "/_ping"},
      {"POST", "/_ping", std::nullopt},
      {"GET", "/_ping?x=1", std::nullopt},
      {"GET", "/v1.43", std::nullopt},
      {"GET", "/v1.43/v1.43/info", std::nullopt},
      {"GET", "/containers/qv%2Ddemo/json", std::nullopt},
      {"GET", "/containers/qv-demo/../json", std::nullopt},
      {"GET", "/info?x=1", std::nullopt},
      {"GET", "/containers/json?all=1&all=0", std::nullopt},
      {"GET", "/info/", std::nullopt},
  };
  Settings settings;
  for (const auto& row : rows) {
    auto request = classify(row.method, row.target, settings);
    // A refused row ends here; reading request->op below is valid only when classify returned a
    // request.
    if (!row.op) {
      EXPECT_FALSE(request) << row.method << " " << row.target;
      continue;
    }
    ASSERT_TRUE(request) << row.method << " " << row.target << ": " << request.error().field;
    EXPECT_EQ(request->op, *row.op) << row.target;
    // Comparing the operation alone would miss a wrong rewrite, for example a timeout sent on as
    // 600 under the right Op.
    EXPECT_EQ(request->engineTarget, row.engineTarget) << row.target;
  }
}

TEST(RequestTable, FilterLimits) {
  Settings settings;
  auto list = [&](const std::string& filters) {
    // Everything outside the unreserved characters is escaped, so braces, quotes and equals signs
    // in the JSON stay inside the one filters parameter and a refusal comes from the filter
    // itself, not from a malformed query.
    std::string query = boost::urls::encode(filters, boost::urls::unreserved_chars);
    return classify("GET", "/containers/json?filters=" + query, settings).has_value();
  };
  // Filter values may come as a list or as an object with true for each value; this mixes both
  // forms.
  EXPECT_TRUE(list(R"({"name":["qv-demo"],"label":{"quorvelin.project=demo":true}})"));
  // Nine values for one filter are too many, and below a value of 257 characters is too long.
  EXPECT_FALSE(list(R"({"label":["1","2","3","4","5","6","7","8","9"]})"));
  EXPECT_FALSE(list(R"({"name":[")" + std::string(257, 'a') + R"("]})"));
  // The filter text is held to the same rule as request bodies: a repeated key is refused, since
  // the engine might use the other list.
  EXPECT_FALSE(list(R"({"label":["a"],"label":["b"]})"));
  EXPECT_FALSE(list("nope"));
}

TEST(VolumeCheck, LocalDriverWithTheProjectDeviceOnly) {
  // A volume needs a managed name and the local driver. Without options it is accepted; with them
  // it must be a bind of the project's own directory. For qv-vol-demo under /srv/store that is
  // /srv/store/projects/demo, so the root directory, another project's directory and an NFS mount
  // are refused, although the NFS row also uses the local driver.
  struct Case {
    std::string inspect;
    bool ok;
  } cases[] = {
      {R"({"Name":"qv-vol-demo","Driver":"local","Options":null})", true},
      {R"({"Name":"qv-vol-demo","Driver":"local","Options":{}})", true},
      {R"({"Name":"qv-vol-demo","Driver":"local","Options":{"type":"none","o":"bind","device":"/srv/store/projects/demo"}})",
       true},
      {R"({"Name":"qv-vol-demo","Driver":"local","Options":{"type":"none","o":"bind","device":"/"}})", false},
      {R"({"Name":"qv-vol-demo","Driver":"local","Options":{"type":"none","o":"bind","device":"/srv/store/projects/other"}})",
       false},
      {R"({"Name":"qv-vol-demo","Driver":"local","Options":{"type":"nfs","o":"addr=10.0.0.1","device":":/x"}})",
       false},
      {R"({"Name":"qv-vol-demo","Driver":"nfs"})", false},
      {R"({"Name":"data","Driver":"local"})", false},
  };
  for (const auto& c : cases) {
    // The storage root is passed without a trailing slash; the expected device is this root,
    // /projects/ and the name after qv-vol-.
    EXPECT_EQ(isProjectVolume(json::parse(c.inspect).as_object(), "/srv/store"), c.ok) << c.inspect;
  }
}

TEST(Replies, RefusalNotFoundAndFailure) {
  EXPECT_EQ(refusalReply().status, 403);
  // The body is fixed text chosen by status, so a missing resource can be told from other failures
  // without passing on the engine's own message.
  EXPECT_EQ(failureReply(404).body, R"({"message":"Workload resource not found"})");
  EXPECT_EQ(failureReply(500).body, R"({"message":"Node operation rejected or unavailable"})");
  auto line = failureLog("POST", "/containers/create", 403, {"HostConfig.Privileged"});
  EXPECT_EQ(line.at("msg"), "Engine operation");
  // The log line carries the names of the refused fields, here HostConfig.Privileged.
  EXPECT_EQ(line.at("fields"), json::array{"HostConfig.Privileged"});
}

}  // namespace
}  // namespace qv::broker
