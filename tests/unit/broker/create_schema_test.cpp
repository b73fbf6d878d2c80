/*
 * Checks which container create, exec and update bodies the broker accepts, and what it adds to or
 * changes in them. One valid project body serves as the base: the acceptance tests look at the
 * defaults filled in, and the big table changes it one way per row and expects a refusal that
 * names the field. The update table gives the exact body to be sent on. A row that fails for
 * another field than the one it names counts as a failure.
 */
#include "broker/policy.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace qv::broker {
namespace {

// Only the bind address is set. The other limits come from the defaults of Settings, and the
// numbers in the tests below depend on those.
Settings settings() {
  Settings s;
  s.publicBindIp = "127.0.0.1";
  return s;
}

// What the agent sends for a project: a project network, a project volume, one published port.
json::object projectBody() {
  // Must itself stay acceptable, because the rows of the table change one thing in it and blame
  // the refusal on that. Memory is 256 MiB, NanoCpus is half a CPU, and the health times are
  // nanoseconds, here 3 and 2 seconds.
  return json::parse(R"({
    "Image": "busybox:stable", "Cmd": ["sleep", "60"], "Env": ["A=1"], "Tty": false,
    "Labels": {"quorvelin.project": "demo"}, "ExposedPorts": {"80/tcp": {}},
    "Healthcheck": {"Test": ["CMD-SHELL", "true"], "Interval": 3000000000, "Timeout": 2000000000, "Retries": 2},
    "HostConfig": {"NetworkMode": "qv-net-demo", "Memory": 268435456, "NanoCpus": 500000000,
      "Mounts": [{"Type": "volume", "Source": "qv-vol-demo", "Target": "/data"}],
      "PortBindings": {"80/tcp": [{"HostIp": "127.0.0.1", "HostPort": "30080"}]},
      "RestartPolicy": {"Name": "unless-stopped"},
      "Tmpfs": {"/run/secrets": "rw,noexec,nosuid,size=8m"}}})")
      .as_object();
}

// Returns a reference into the body, so assignments through it change the body. HostConfig must
// already be an object: for a missing key the index would insert null, and as_object() would
// throw.
json::object& host(json::object& body) {
  return body["HostConfig"].as_object();
}

TEST(CreateSchema, AcceptsAProjectBodyAndAppliesTheDefaults) {
  auto checked = checkCreate(projectBody(), "qv-demo", settings());
  // The error is read only when the assertion fails, which is the one time it exists.
  ASSERT_TRUE(checked) << checked.error().field;
  EXPECT_EQ(checked->name, "qv-demo");
  const auto& h = checked->body.at("HostConfig").as_object();
  // Docker counts memory and swap together in MemorySwap, so equal values leave the container no
  // swap.
  EXPECT_EQ(h.at("MemorySwap"), h.at("Memory"));
  EXPECT_EQ(h.at("SecurityOpt"), json::array{"no-new-privileges"});
  EXPECT_EQ(h.at("PidsLimit"), 256);
  // The size comes from the default settings; the body does not ask for one.
  EXPECT_EQ(h.at("StorageOpt"), (json::object{{"size", "2G"}}));
  EXPECT_EQ(h.at("LogConfig").at("Type"), "json-file");
  EXPECT_EQ(checked->body.at("Labels").at("quorvelin.engine-managed"), "1");
  // The accepted mounts are also returned as a list beside the body, so a caller can look at their
  // sources without parsing again.
  ASSERT_EQ(checked->mounts.size(), 1u);
  EXPECT_EQ(checked->mounts[0].source, "qv-vol-demo");
}

TEST(CreateSchema, BareBodyGetsAHelperNameAndEveryLimit) {
  Settings s = settings();
  // An empty size leaves the storage option out altogether, where the default settings would add
  // one.
  s.containerStorageSize.clear();
  auto checked = checkCreate(json::parse(R"({"Image": "busybox:stable"})"), "", s);
  ASSERT_TRUE(checked) << checked.error().field;
  // With no name in the query one is generated, and only its prefix is fixed.
  EXPECT_TRUE(checked->name.starts_with("qv-helper-"));
  const auto& h = checked->body.at("HostConfig").as_object();
  // 128 MiB of memory and one full CPU are what a body without limits gets.
  EXPECT_EQ(h.at("Memory"), 128 * 1024 * 1024);
  EXPECT_EQ(h.at("MemorySwap"), 128 * 1024 * 1024);
  EXPECT_EQ(h.at("NanoCpus"), 1'000'000'000);
  EXPECT_FALSE(h.contains("StorageOpt"));
}

TEST(CreateSchema, SshSidecarAloneRunsWithoutNoNewPrivileges) {
  json::object body = json::parse(R"({"Image": "lscr.io/linuxserver/openssh-server:latest",
      "Labels": {"quorvelin.project": "demo", "quorvelin.role": "ssh"}})")
                          .as_object();
  auto ssh = checkCreate(body, "qv-ssh-demo", settings());
  ASSERT_TRUE(ssh);
  // The exception needs both the image and the role label. The second half keeps the label,
  // changes the image, and expects the option to be back.
  EXPECT_FALSE(ssh->body.at("HostConfig").as_object().contains("SecurityOpt"));
  body["Image"] = "busybox:stable";  // the role alone is not enough
  auto other = checkCreate(body, "qv-ssh-demo", settings());
  ASSERT_TRUE(other);
  EXPECT_EQ(other->body.at("HostConfig").at("SecurityOpt"), json::array{"no-new-privileges"});
}

TEST(CreateSchema, FileBrowserSubpathsAndAnonymousVolumes) {
  json::object body = projectBody();
  // Two forms that the table below refuses in a slightly different shape. A local driver is fine
  // when it has no options of its own, and a volume with a name of 64 characters is fine at
  // /config but not at /d. The text is joined from pieces because that name is built at run time.
  host(body)["Mounts"] = json::parse(R"([
      {"Type": "volume", "Source": "qv-vol-demo", "Target": "/srv", "ReadOnly": true,
       "VolumeOptions": {"Subpath": ".quorvelin-filebrowser/files", "NoCopy": true, "DriverConfig": {"Name": "local"}}},
      {"Type": "volume", "Source": ")" +
                                     std::string(64, 'a') + R"(", "Target": "/config"}])");
  auto checked = checkCreate(body, "qv-demo", settings());
  ASSERT_TRUE(checked) << checked.error().field;
  EXPECT_EQ(checked->mounts.size(), 2u);
}

// One row of the refusal table. The name appears in failure messages, and the change is applied to
// a new copy of the project body.
struct Attack {
  std::string name;
  std::function<void(json::object&)> change;
  // Keys and list positions are joined with dots, so Mounts.0.Type is the type of the first mount.
  // Dots within a key are kept as they are, as in the label row. An empty string marks a body that
  // is accepted with a corrected value.
  std::string field;  // the path the refusal names
  // The container name given beside the body. A row sets it only when the name itself is what
  // should be refused.
  std::string queryName = "qv-demo";
};

// Malformed text throws here, so a slip in a row's JSON ends the test with an error and cannot
// pass for a refusal.
json::value parsed(std::string_view text) {
  return json::parse(text);
}

// Each row one way a create body could make a container that is root on the host, or leave
// the broker's limits; all are refused and name the field they fail on.
const std::vector<Attack>& attacks() {
  // Built on the first call and kept, so the returned reference stays valid.
  static const std::vector<Attack> rows = {
      {"network mode host", [](auto& b) { host(b)["NetworkMode"] = "host"; }, "HostConfig.NetworkMode"},
      {"network mode bridge", [](auto& b) { host(b)["NetworkMode"] = "bridge"; }, "HostConfig.NetworkMode"},
      {"network mode of a container", [](auto& b) { host(b)["NetworkMode"] = "container:qv-x"; },
       "HostConfig.NetworkMode"},
      {"privileged", [](auto& b) { host(b)["Privileged"] = true; }, "HostConfig.Privileged"},
      {"privileged false is still unknown", [](auto& b) { host(b)["Privileged"] = false; },
       "HostConfig.Privileged"},
      {"binds", [](auto& b) { host(b)["Binds"] = parsed(R"(["/:/host"])"); }, "HostConfig.Binds"},
      {"bind mount",
       [](auto& b) { host(b)["Mounts"] = parsed(R"([{"Type":"bind","Source":"/","Target":"/host"}])"); },
       "HostConfig.Mounts.0.Type"},
      {"foreign volume",
       [](auto& b) {
         // Type and target are in order; the source lacks the qv-vol- prefix that the accepted
         // named volumes carry.
         host(b)["Mounts"] = parsed(R"([{"Type":"volume","Source":"postgres-data","Target":"/d"}])");
       },
       "HostConfig.Mounts.0.Source"},
      {"anonymous volume elsewhere",
       [](auto& b) {
         // A name of this shape is accepted at /config in the test above, so here it is the target
         // that decides, although the refusal names the source.
         host(b)["Mounts"] =
             parsed(R"([{"Type":"volume","Source":")" + std::string(64, 'b') + R"(","Target":"/d"}])");
       },
       "HostConfig.Mounts.0.Source"},
      {"volume driver options",
       [](auto& b) {
         // The options also lack a Subpath, and that is the field the refusal names, not the
         // driver options.
         host(b)["Mounts"] = parsed(
             R"([{"Type":"volume","Source":"qv-vol-x","Target":"/d","VolumeOptions":{"DriverConfig":{"Name":"local","Options":{"device":"/"}}}}])");
       },
       "HostConfig.Mounts.0.VolumeOptions.Subpath"},
      {"subpath outside the browser's",
       [](auto& b) {
         // Written like the file browser mount that is accepted, with NoCopy set, but with a
         // subpath that climbs out of the volume.
         host(b)["Mounts"] = parsed(
             R"([{"Type":"volume","Source":"qv-vol-x","Target":"/d","VolumeOptions":{"Subpath":"../..","NoCopy":true}}])");
       },
       "HostConfig.Mounts.0.VolumeOptions.Subpath"},
      {"dot-dot in a target",
       [](auto& b) {
         // The target is absolute, so it passes as far as that rule goes, but it would resolve to
         // /etc.
         host(b)["Mounts"] = parsed(R"([{"Type":"volume","Source":"qv-vol-x","Target":"/data/../etc"}])");
       },
       "HostConfig.Mounts.0.Target"},
      {"relative target",
       [](auto& b) {
         host(b)["Mounts"] = parsed(R"([{"Type":"volume","Source":"qv-vol-x","Target":"data"}])");
       },
       "HostConfig.Mounts.0.Target"},
      {"bind propagation",
       [](auto& b) {
         // An empty object is enough, because the key itself is not accepted whatever it holds.
         host(b)["Mounts"] =
             parsed(R"([{"Type":"volume","Source":"qv-vol-x","Target":"/d","BindOptions":{}}])");
       },
       "HostConfig.Mounts.0.BindOptions"},
      {"seventeen mounts",
       [](auto& b) {
         json::array m;
         // The same mount 17 times, in a form that is accepted singly. The refusal names the list
         // and not a position in it, which shows that the number of mounts is the reason.
         for (int i = 0; i < 17; ++i)
           m.push_back(parsed(R"({"Type":"volume","Source":"qv-vol-x","Target":"/d"})"));
         host(b)["Mounts"] = m;
       },
       "HostConfig.Mounts"},
      {"cap add", [](auto& b) { host(b)["CapAdd"] = parsed(R"(["SYS_ADMIN"])"); }, "HostConfig.CapAdd"},
      {"devices", [](auto& b) { host(b)["Devices"] = parsed(R"([{"PathOnHost":"/dev/sda"}])"); },
       "HostConfig.Devices"},
      {"device requests", [](auto& b) { host(b)["DeviceRequests"] = json::array{}; },
       "HostConfig.DeviceRequests"},
      {"pid host", [](auto& b) { host(b)["PidMode"] = "host"; }, "HostConfig.PidMode"},
      {"ipc host", [](auto& b) { host(b)["IpcMode"] = "host"; }, "HostConfig.IpcMode"},
      {"userns host", [](auto& b) { host(b)["UsernsMode"] = "host"; }, "HostConfig.UsernsMode"},
      {"cgroupns host", [](auto& b) { host(b)["CgroupnsMode"] = "host"; }, "HostConfig.CgroupnsMode"},
      {"security opt unconfined",
       [](auto& b) { host(b)["SecurityOpt"] = parsed(R"(["seccomp=unconfined"])"); },
       "HostConfig.SecurityOpt"},
      {"security opt added to",
       [](auto& b) { host(b)["SecurityOpt"] = parsed(R"(["no-new-privileges","apparmor=unconfined"])"); },
       "HostConfig.SecurityOpt"},
      {"volumes from", [](auto& b) { host(b)["VolumesFrom"] = parsed(R"(["quorvelin-agent"])"); },
       "HostConfig.VolumesFrom"},
      {"sysctls", [](auto& b) { host(b)["Sysctls"] = parsed(R"({"net.ipv4.ip_forward":"1"})"); },
       "HostConfig.Sysctls"},
      {"links", [](auto& b) { host(b)["Links"] = parsed(R"(["quorvelin-agent:a"])"); }, "HostConfig.Links"},
      {"extra hosts to the host", [](auto& b) { host(b)["ExtraHosts"] = parsed(R"(["h:host-gateway"])"); },
       "HostConfig.ExtraHosts"},
      {"unknown top-level key", [](auto& b) { b["User"] = "root"; }, "User"},
      {"unknown volumes key", [](auto& b) { b["Volumes"] = parsed(R"({"/host":{}})"); }, "Volumes"},
      {"unknown healthcheck key", [](auto& b) { b["Healthcheck"].as_object()["StartPeriod"] = 1; },
       "Healthcheck.StartPeriod"},
      {"binding to another address",
       [](auto& b) {
         // The address has to be the publicBindIp from settings(), 127.0.0.1. Another one would
         // publish the port where the settings do not allow it.
         host(b)["PortBindings"] = parsed(R"({"80/tcp":[{"HostIp":"0.0.0.0","HostPort":"30080"}]})");
       },
       "HostConfig.PortBindings.80/tcp.0.HostIp"},
      {"binding without an address",
       [](auto& b) { host(b)["PortBindings"] = parsed(R"({"80/tcp":[{"HostPort":"30080"}]})"); },
       "HostConfig.PortBindings.80/tcp.0"},
      {"binding below the range",
       [](auto& b) {
         // The address is right, so the port alone is at fault. Together with the next row this
         // tests both sides of the range in which 30080 lies.
         host(b)["PortBindings"] = parsed(R"({"80/tcp":[{"HostIp":"127.0.0.1","HostPort":"22"}]})");
       },
       "HostConfig.PortBindings.80/tcp.0.HostPort"},
      {"binding above the range",
       [](auto& b) {
         host(b)["PortBindings"] = parsed(R"({"80/tcp":[{"HostIp":"127.0.0.1","HostPort":"31000"}]})");
       },
       "HostConfig.PortBindings.80/tcp.0.HostPort"},
      {"two bindings for a port",
       [](auto& b) {
         // The refusal names the port key without a position, so it concerns the number of
         // bindings and not either one of them.
         host(b)["PortBindings"] = parsed(
             R"({"80/tcp":[{"HostIp":"127.0.0.1","HostPort":"30080"},{"HostIp":"127.0.0.1","HostPort":"30081"}]})");
       },
       "HostConfig.PortBindings.80/tcp"},
      {"binding of a bad port key",
       [](auto& b) {
         // Port and binding are in order, but the protocol in the key is not accepted, so the key
         // is what the refusal names.
         host(b)["PortBindings"] = parsed(R"({"80/sctp":[{"HostIp":"127.0.0.1","HostPort":"30080"}]})");
       },
       "HostConfig.PortBindings.80/sctp"},
      {"tmpfs elsewhere", [](auto& b) { host(b)["Tmpfs"] = parsed(R"({"/etc":"rw"})"); },
       "HostConfig.Tmpfs./etc"},
      {"tmpfs with exec", [](auto& b) { host(b)["Tmpfs"] = parsed(R"({"/run/secrets":"rw,exec,size=8m"})"); },
       "HostConfig.Tmpfs./run/secrets"},
      {"image over 512 characters", [](auto& b) { b["Image"] = std::string(513, 'a'); }, "Image"},
      {"image with a space", [](auto& b) { b["Image"] = "busybox stable"; }, "Image"},
      {"memory too small", [](auto& b) { host(b)["Memory"] = 1024; }, "HostConfig.Memory"},
      {"memory as a text", [](auto& b) { host(b)["Memory"] = "268435456"; }, "HostConfig.Memory"},
      {"memory as a fraction", [](auto& b) { host(b)["Memory"] = 268435456.5; }, "HostConfig.Memory"},
      {"memory swap of its own", [](auto& b) { host(b)["MemorySwap"] = -1; }, ""},
      {"too many cpus", [](auto& b) { host(b)["NanoCpus"] = 17'000'000'000; }, "HostConfig.NanoCpus"},
      {"no pids limit", [](auto& b) { host(b)["PidsLimit"] = -1; }, "HostConfig.PidsLimit"},
      {"restart always", [](auto& b) { host(b)["RestartPolicy"] = parsed(R"({"Name":"always"})"); },
       "HostConfig.RestartPolicy"},
      {"another log driver", [](auto& b) { host(b)["LogConfig"] = parsed(R"({"Type":"syslog"})"); },
       "HostConfig.LogConfig"},
      {"a bigger disk", [](auto& b) { host(b)["StorageOpt"] = parsed(R"({"size":"200G"})"); },
       "HostConfig.StorageOpt"},
      {"a foreign label", [](auto& b) { b["Labels"].as_object()["com.docker.compose.project"] = "x"; },
       "Labels.com.docker.compose.project"},
      {"exposed port with options", [](auto& b) { b["ExposedPorts"] = parsed(R"({"80/tcp":{"x":1}})"); },
       "ExposedPorts.80/tcp"},
      {"short health interval", [](auto& b) { b["Healthcheck"].as_object()["Interval"] = 1000; },
       "Healthcheck.Interval"},
      {"too many retries", [](auto& b) { b["Healthcheck"].as_object()["Retries"] = 21; },
       "Healthcheck.Retries"},
      {"too long a command", [](auto& b) { b["Cmd"] = json::array(1025, "x"); }, "Cmd"},
      {"a command word too long", [](auto& b) { b["Cmd"] = json::array{std::string(65537, 'x')}; }, "Cmd.0"},
      {"unmanaged name", [](auto&) {}, "name", "quorvelin-agent"},
      {"a body name of its own", [](auto& b) { b["name"] = "qv-other"; }, "name"},
      {"host config that is not an object", [](auto& b) { b["HostConfig"] = "x"; }, "HostConfig"},
  };
  return rows;
}

TEST(CreateSchema, AttackTable) {
  for (const auto& attack : attacks()) {
    // Built anew for each row, so that one change cannot hide or cause the refusal of the next.
    json::object body = projectBody();
    attack.change(body);
    auto checked = checkCreate(body, attack.queryName, settings());
    // The row that asks for MemorySwap -1 comes here. The body has 268435456 bytes of memory, so
    // the swap value must end up as the same number.
    if (attack.field.empty()) {
      // Not refused, but made harmless: the swap limit is the memory limit.
      ASSERT_TRUE(checked) << attack.name;
      EXPECT_EQ(checked->body.at("HostConfig").at("MemorySwap"), checked->body.at("HostConfig").at("Memory"));
      continue;
    }
    // ASSERT and not EXPECT, because the next line reads the error, which exists only after a
    // refusal.
    ASSERT_FALSE(checked) << attack.name;
    EXPECT_EQ(checked.error().field, attack.field) << attack.name;
  }
}

TEST(ExecSchema, AcceptsTheAgentsFieldsOnly) {
  EXPECT_TRUE(checkExec(parsed(R"({"Cmd":["ls"],"Env":["A=1"],"AttachStdin":true,"AttachStdout":true,
                                   "AttachStderr":true,"Tty":false})")));
  // One fault per body: no command, an empty command, a command as plain text, two keys that are
  // not accepted, a flag as text, and a list in place of the object.
  for (std::string_view body :
       {R"({})", R"({"Cmd":[]})", R"({"Cmd":"ls"})", R"({"Cmd":["ls"],"Privileged":true})",
        R"({"Cmd":["ls"],"User":"root"})", R"({"Cmd":["ls"],"Tty":"yes"})", R"([])"}) {
    EXPECT_FALSE(checkExec(parsed(body))) << body;
  }
}

TEST(UpdateSchema, CreationLimitsOnlyAndNoSwap) {
  // MemorySwap follows Memory: it is added when missing and replaced when it is -1, but on its own
  // it is refused, since there is no memory value to take it from. 1048576 is 1 MiB, below the
  // minimum, and 68719476737 is one byte more than 64 GiB.
  struct Case {
    std::string_view body;
    std::string_view sent;  // empty: refused
  } cases[] = {
      {R"({"Memory":268435456,"NanoCpus":500000000,"PidsLimit":512})",
       R"({"Memory":268435456,"NanoCpus":500000000,"PidsLimit":512,"MemorySwap":268435456})"},
      {R"({"Memory":268435456,"MemorySwap":-1})", R"({"Memory":268435456,"MemorySwap":268435456})"},
      {R"({"NanoCpus":1000000000})", R"({"NanoCpus":1000000000})"},
      {R"({})", R"({})"},
      {R"({"MemorySwap":-1})", ""},
      {R"({"Memory":1048576})", ""},
      {R"({"Memory":68719476737})", ""},
      {R"({"NanoCpus":0})", ""},
      {R"({"PidsLimit":-1})", ""},
      {R"({"Memory":"256m"})", ""},
      {R"({"Devices":[{"PathOnHost":"/dev/sda","PathInContainer":"/dev/sda"}]})", ""},
      {R"({"DeviceCgroupRules":["c *:* rwm"]})", ""},
      {R"({"RestartPolicy":{"Name":"always"}})", ""},
      {R"({"CpusetCpus":"0"})", ""},
      {R"([])", ""},
  };
  for (const auto& c : cases) {
    auto checked = checkUpdate(parsed(c.body));
    // Empty text marks a refusal, which is not the same as {}: an empty update is accepted and
    // stays empty, so no creation defaults are added to a running container.
    if (c.sent.empty()) {
      EXPECT_FALSE(checked) << c.body;
      continue;
    }
    ASSERT_TRUE(checked) << c.body << ": " << checked.error().field;
    // Compares the whole object, so a key that was added or dropped unexpectedly fails the row;
    // the order of the keys does not matter.
    EXPECT_EQ(json::value(*checked), parsed(c.sent)) << c.body;
  }
}

}  // namespace
}  // namespace qv::broker
