/*
 * Checks the JSON bodies that create a project's container and its two helper containers, an SSH
 * sidecar and a port probe. Project tests start from one sample project, change the fields under
 * test, and pass it through a local helper that picks the mounts before it asks for the body. They
 * then compare single keys or whole sub-objects, so an unexpected extra label or mount fails as
 * well. Two tests leave the bodies aside and check how a volume's host directory and an image's
 * start command are read from the engine's inspection JSON. Nothing here talks to an engine.
 */
#include "projects/container_config.hpp"
#include "storage/layout.hpp"

#include <gtest/gtest.h>

namespace qv::agent {
namespace {

namespace json = boost::json;

// Each entry in ports pairs the container's port with the public one, so 25565 inside is reached
// through 30001 outside. The lists tcpPorts and udpPorts name container ports and decide the
// protocol. Tests change their own copy, but several expect values set here, such as "EULA=TRUE"
// as the first environment entry.
ProjectSpec baseSpec() {
  ProjectSpec spec;
  spec.id = "p1";
  spec.image = "itzg/minecraft-server:java21";
  spec.presetKey = "minecraft";
  spec.cpuLimit = 2;
  spec.memLimitMb = 2048;
  spec.tcpPorts = {25565};
  spec.ports = {{25565, 30001}};
  spec.env = {{"EULA", "TRUE"}};
  return spec;
}

// The three parts are the identifier, the entry point and the default command. Giving the image
// both an entry point and a command lets the secrets test see which of them ends up in "Cmd".
const ImageInfo kImage{"sha256:abc", {"/entry.sh"}, std::vector<std::string>{"serve", "--port", "80"}};

// The caller chooses the mounts, not buildCreateBody, so this helper makes that choice for the
// tests. Passing std::nullopt as the host directory makes layoutMounts use volume subpaths; a path
// there gives bind mounts instead.
json::object build(const ProjectSpec& spec, bool production = false) {
  json::array mounts =
      usesFileBrowserLayout(spec) ? storage::layoutMounts(spec.id, std::nullopt) : volumeMounts(spec);
  return buildCreateBody(spec, kImage, CreateOptions{"127.0.0.1", production}, std::move(mounts));
}

// Returns a reference into body, so body must outlive it. Calling it on a temporary works only
// within the same expression or when the result is copied.
const json::object& host(const json::object& body) {
  return body.at("HostConfig").as_object();
}

// Sorting makes the comparison independent of the order in which the builder inserted the keys.
// The order is by text, not by number: "2457/udp" comes before "80/tcp".
std::vector<std::string> keysOf(const json::value& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.as_object()) keys.emplace_back(key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(CreateBodyTest, PlainProjectHasLimitsLabelsAndHardening) {
  json::object body = build(baseSpec());
  EXPECT_EQ(body.at("Image"), "sha256:abc") << "created from the pinned identifier";
  // The project's own variables come first and the generated flag follows. The flag is present
  // even without secrets, with the value 0.
  EXPECT_EQ(body.at("Env"), (json::array{"EULA=TRUE", "QUORVELIN_SECRETS_REQUIRED=0"}));
  EXPECT_FALSE(body.contains("Entrypoint"));
  EXPECT_FALSE(body.contains("Cmd")) << "no command keeps the image's default";
  EXPECT_FALSE(body.contains("Healthcheck"));
  // Comparing the whole object also proves that no other label is set. An unset HTTP port still
  // gives its label, with empty text, and the sample project, which sets no storage size, is
  // labelled with 10.
  EXPECT_EQ(body.at("Labels"), json::parse(R"({"quorvelin.project":"p1","quorvelin.preset":"minecraft",
      "quorvelin.secrets":"false","quorvelin.http-port":"","quorvelin.tcp-probe":"25565",
      "quorvelin.storage-gb":"10","quorvelin.image":"itzg/minecraft-server:java21"})"));
  const json::object& h = host(body);
  // The LL suffix is needed: 2048 * 1024 * 1024 is 2147483648, one more than a 32-bit int can
  // hold.
  EXPECT_EQ(h.at("Memory"), 2048LL * 1024 * 1024);
  // The engine's MemorySwap is the total of memory and swap, so an equal value leaves nothing for
  // swap.
  EXPECT_EQ(h.at("MemorySwap"), h.at("Memory")) << "no swap";
  // CPU limits are given in billionths of a CPU, so 2 CPUs become 2000000000.
  EXPECT_EQ(h.at("NanoCpus"), 2000000000);
  EXPECT_EQ(h.at("PidsLimit"), 2048);
  EXPECT_EQ(h.at("SecurityOpt"), json::array{"no-new-privileges"});
  EXPECT_FALSE(h.contains("CapDrop")) << "raw sockets stay available";
  EXPECT_EQ(h.at("LogConfig"),
            json::parse(R"({"Type":"json-file","Config":{"max-size":"10m","max-file":"3"}})"));
  EXPECT_EQ(h.at("NetworkMode"), "qv-net-p1");
  EXPECT_EQ(h.at("RestartPolicy"), json::parse(R"({"Name":"unless-stopped"})"));
  EXPECT_EQ(h.at("Mounts"), json::parse(R"([{"Type":"volume","Source":"qv-vol-p1","Target":"/data"}])"));
  EXPECT_FALSE(h.contains("StorageOpt"));
  EXPECT_FALSE(h.contains("Tmpfs"));
  EXPECT_EQ(body.at("ExposedPorts"), json::parse(R"({"25565/tcp":{}})"));
  // The key holds the container's port and protocol, while HostPort holds the public port as text.
  // HostIp is the first value that build puts into CreateOptions.
  EXPECT_EQ(h.at("PortBindings"),
            json::parse(R"({"25565/tcp":[{"HostIp":"127.0.0.1","HostPort":"30001"}]})"));

  ProjectSpec withCommand = baseSpec();
  withCommand.command = std::vector<std::string>{"java", "-jar", "x.jar"};
  withCommand.storageGb = 40;
  withCommand.httpPort = 8080;
  // The second argument turns on production mode, which adds StorageOpt. Its size is 2G although
  // the project asks for 40 GB; the 40 appears in the storage label.
  json::object custom = build(withCommand, true);
  EXPECT_EQ(custom.at("Cmd"), (json::array{"java", "-jar", "x.jar"}));
  EXPECT_EQ(custom.at("Labels").at("quorvelin.storage-gb"), "40");
  EXPECT_EQ(custom.at("Labels").at("quorvelin.http-port"), "8080");
  EXPECT_EQ(host(custom).at("StorageOpt"), json::parse(R"({"size":"2G"})")) << "production mode";
}

TEST(CreateBodyTest, ProcessAndCpuLimits) {
  struct Case {
    int memLimitMb;
    double cpu;
    std::int64_t pids;
    std::int64_t nanoCpus;
  };
  // The process limit equals the memory in MB but does not drop below 512: 4096 MB gives 4096,
  // while 256 and 64 MB both give 512. The CPU value 1.0000000004 comes to 1000000000.4
  // billionths, and the fraction must vanish because the field is an integer.
  for (const Case& c : {Case{256, 0.5, 512, 500000000}, Case{512, 0.25, 512, 250000000},
                        Case{4096, 1.0000000004, 4096, 1000000000}, Case{64, 16, 512, 16000000000}}) {
    ProjectSpec spec = baseSpec();
    spec.memLimitMb = c.memLimitMb;
    spec.cpuLimit = c.cpu;
    // The object is copied here on purpose of lifetime: host returns a reference into the
    // temporary body, which is gone after this statement.
    json::object h = host(build(spec));
    EXPECT_EQ(h.at("PidsLimit"), c.pids) << c.memLimitMb;
    EXPECT_EQ(h.at("NanoCpus"), c.nanoCpus) << c.cpu;
  }
}

TEST(CreateBodyTest, PortProtocolsFollowTheTemplateLists) {
  ProjectSpec spec = baseSpec();
  spec.tcpPorts = {2456, 80};
  spec.udpPorts = {2456, 2457};
  // The four ports cover each way to pick a protocol: 2456 is in both lists, 2457 only in the UDP
  // list, 80 only in the TCP list and 9000 in neither.
  spec.ports = {{2456, 30001}, {2457, 30002}, {80, 30003}, {9000, 30004}};
  json::object body = build(spec);
  EXPECT_EQ(keysOf(body.at("ExposedPorts")),
            (std::vector<std::string>{"2456/tcp", "2456/udp", "2457/udp", "80/tcp", "9000/tcp"}));
  const json::object& bindings = host(body).at("PortBindings").as_object();
  // A port in both lists gets two bindings that share one public port, which works because TCP and
  // UDP port numbers are separate.
  EXPECT_EQ(bindings.at("2456/tcp").at(0).at("HostPort"), "30001");
  EXPECT_EQ(bindings.at("2456/udp").at(0).at("HostPort"), "30001");
  EXPECT_EQ(bindings.at("2457/udp").at(0).at("HostPort"), "30002");
  EXPECT_EQ(bindings.at("9000/tcp").at(0).at("HostPort"), "30004") << "in neither list: TCP";
  for (const auto& [key, binding] : bindings) EXPECT_EQ(binding.at(0).at("HostIp"), "127.0.0.1") << key;
}

// For this preset the container listens on the public numbers themselves, so 7777 mapped to 30010
// is exposed as 30010 and not as 7777. The protocols are still looked up by the original port:
// 7777 is in both lists and gives 30010/tcp and 30010/udp, while 8888 gives 30011/tcp alone.
TEST(CreateBodyTest, SatisfactoryListensOnItsPublicPorts) {
  ProjectSpec spec = baseSpec();
  spec.presetKey = "satisfactory";
  spec.tcpPorts = {7777, 8888};
  spec.udpPorts = {7777};
  spec.ports = {{7777, 30010}, {8888, 30011}};
  json::object body = build(spec);
  EXPECT_EQ(keysOf(body.at("ExposedPorts")),
            (std::vector<std::string>{"30010/tcp", "30010/udp", "30011/tcp"}));
  EXPECT_EQ(host(body).at("PortBindings").at("30011/tcp").at(0).at("HostPort"), "30011");
  // The server has to be told its changed ports, so the public numbers for 7777 and 8888 are added
  // to the environment after the usual entries.
  EXPECT_EQ(body.at("Env"), (json::array{"EULA=TRUE", "QUORVELIN_SECRETS_REQUIRED=0", "SERVERGAMEPORT=30010",
                                         "SERVERMESSAGINGPORT=30011"}));
  EXPECT_EQ(body.at("Labels").at("quorvelin.tcp-probe"), "30010") << "the public port of 7777";
}

TEST(CreateBodyTest, SecretsWaitForTheirFileAndNeverEnterTheBody) {
  ProjectSpec spec = baseSpec();
  spec.presetKey = "postgres";
  spec.secrets = {{"POSTGRES_PASSWORD", "hunter2-very-secret"}};
  json::object body = build(spec);
  // Searching the whole serialized body catches the secret wherever it might turn up, including
  // labels, environment and command arguments.
  EXPECT_EQ(json::serialize(body).find("hunter2-very-secret"), std::string::npos);
  // With sh -c, the word after the script becomes $0, and the arguments that follow become $1
  // onwards. The last element here fills $0, so the whole of "Cmd" reaches the script as its
  // arguments.
  EXPECT_EQ(body.at("Entrypoint"), (json::array{"/bin/sh", "-ec", kSecretsWrapperScript, "quorvelin"}));
  // Setting "Entrypoint" replaces the image's own, so the builder must put "/entry.sh" at the
  // front of "Cmd". Without that the wrapper would not know what to start.
  EXPECT_EQ(body.at("Cmd"), (json::array{"/entry.sh", "serve", "--port", "80"}))
      << "image entry point + command";
  EXPECT_EQ(body.at("Env").at(1), "QUORVELIN_SECRETS_REQUIRED=1");
  EXPECT_EQ(body.at("Labels").at("quorvelin.secrets"), "true");
  // A tmpfs lives in memory, so what is written to this directory does not land in the container's
  // writable layer.
  EXPECT_EQ(host(body).at("Tmpfs"), json::parse(R"({"/run/secrets":"rw,noexec,nosuid,size=8m"})"));

  spec.command = std::vector<std::string>{"postgres", "-c", "fsync=on"};
  // A project command replaces the image's default command but not its entry point, which still
  // comes first.
  EXPECT_EQ(build(spec).at("Cmd"), (json::array{"/entry.sh", "postgres", "-c", "fsync=on"}));

  // "custom" images keep their own entry point; the file is still delivered.
  spec.presetKey = "custom";
  json::object custom = build(spec);
  EXPECT_FALSE(custom.contains("Entrypoint"));
  EXPECT_EQ(custom.at("Cmd"), (json::array{"postgres", "-c", "fsync=on"}));
  EXPECT_TRUE(host(custom).contains("Tmpfs"));
  EXPECT_EQ(json::serialize(custom).find("hunter2-very-secret"), std::string::npos);
}

// The check passes when the pid file is not empty and kill -0 finds that process; signal 0 tests
// for the process without disturbing it. The engine takes durations in nanoseconds, so the
// interval is 3 seconds and the timeout 2.
TEST(CreateBodyTest, DiscordBotHasAWorkerHealthCheck) {
  ProjectSpec spec = baseSpec();
  spec.presetKey = "discord-bot";
  // The sample project's tcpPorts still lists 25565 after this. The empty ExposedPorts below
  // therefore shows that ports are published from the ports pairs, and that the protocol lists
  // alone expose nothing.
  spec.ports.clear();
  json::object body = build(spec);
  EXPECT_EQ(body.at("Healthcheck"), json::parse(R"({"Test":["CMD-SHELL",
      "test -s /run/quorvelin-worker/pid && kill -0 \"$(cat /run/quorvelin-worker/pid)\""],
      "Interval":3000000000,"Timeout":2000000000,"Retries":2})"));
  EXPECT_EQ(host(body).at("Tmpfs"), json::parse(R"({"/run/quorvelin-worker":"rw,noexec,nosuid,size=64k"})"));
  EXPECT_TRUE(body.at("ExposedPorts").as_object().empty());
}

TEST(CreateBodyTest, FileBrowserUsesThreeSubpathMounts) {
  // The custom preset gets the layout when the image is File Browser and the volume path is
  // "/srv". The last two rows break one of these conditions each, and either is enough to fall
  // back to the ordinary mount.
  for (auto [preset, image, volumePath, expected] :
       {std::tuple{"filebrowser", "filebrowser/filebrowser:latest", "/srv", true},
        std::tuple{"custom", "filebrowser/filebrowser:v2", "/srv", true},
        std::tuple{"custom", "filebrowser/filebrowser:v2", "/data", false},
        std::tuple{"custom", "nginx:alpine", "/srv", false}}) {
    ProjectSpec spec = baseSpec();
    spec.presetKey = preset;
    spec.image = image;
    spec.volumePath = volumePath;
    EXPECT_EQ(usesFileBrowserLayout(spec), expected) << preset << " " << image << " " << volumePath;
    json::object body = build(spec);
    // The label must be absent, not merely empty or "0", when the layout is not used.
    EXPECT_EQ(body.at("Labels").as_object().contains("quorvelin.filebrowser-layout"), expected);
    if (!expected) continue;
    EXPECT_EQ(body.at("Labels").at("quorvelin.filebrowser-layout"), "1");
    // All three mounts use the same volume and differ in subpath and target. NoCopy stops the
    // engine from filling the volume with the image's files at that target. The array comparison
    // also fixes the order of the mounts.
    EXPECT_EQ(host(body).at("Mounts"), json::parse(R"([
      {"Type":"volume","Source":"qv-vol-p1","Target":"/srv",
       "VolumeOptions":{"Subpath":".quorvelin-filebrowser/files","NoCopy":true}},
      {"Type":"volume","Source":"qv-vol-p1","Target":"/database",
       "VolumeOptions":{"Subpath":".quorvelin-filebrowser/database","NoCopy":true}},
      {"Type":"volume","Source":"qv-vol-p1","Target":"/config",
       "VolumeOptions":{"Subpath":".quorvelin-filebrowser/config","NoCopy":true}}])"));
  }
}

// Engines before API 1.45 ignore a volume subpath: there the directories are bound from the
// volume's host directory.
TEST(CreateBodyTest, FileBrowserBindsTheLayoutOnOlderEngines) {
  // Given a host directory, each mount becomes a bind whose source is that directory plus the
  // layout's folder, and the volume options disappear.
  EXPECT_EQ(storage::layoutMounts("p1", "/store/projects/p1"), json::parse(R"([
      {"Type":"bind","Source":"/store/projects/p1/.quorvelin-filebrowser/files","Target":"/srv"},
      {"Type":"bind","Source":"/store/projects/p1/.quorvelin-filebrowser/database","Target":"/database"},
      {"Type":"bind","Source":"/store/projects/p1/.quorvelin-filebrowser/config","Target":"/config"}])"));
  struct Case {
    const char* volume;
    std::optional<std::string> dir;
  };
  // A local volume without options, null or empty, lives at its Mountpoint. A plain bind volume
  // lives at its device instead, so "/store/projects/p1" wins over "/m/_data". Everything else
  // gives no directory: other bind flags, a network file system, a path with "..", a relative
  // Mountpoint or another driver.
  const Case cases[] = {
      {R"({"Driver":"local","Mountpoint":"/var/lib/docker/volumes/qv-vol-p1/_data","Options":null})",
       "/var/lib/docker/volumes/qv-vol-p1/_data"},
      {R"({"Driver":"local","Mountpoint":"/var/lib/docker/volumes/qv-vol-p1/_data","Options":{}})",
       "/var/lib/docker/volumes/qv-vol-p1/_data"},
      {R"({"Driver":"local","Mountpoint":"/m/_data",
           "Options":{"type":"none","o":"bind","device":"/store/projects/p1"}})",
       "/store/projects/p1"},
      {R"({"Driver":"local","Mountpoint":"/m/_data",
           "Options":{"type":"none","o":"rbind,ro","device":"/store/projects/p1"}})",
       std::nullopt},
      {R"({"Driver":"local","Mountpoint":"/m/_data","Options":{"type":"nfs","o":"addr=10.0.0.1","device":":/x"}})",
       std::nullopt},
      {R"({"Driver":"local","Mountpoint":"/m/_data",
           "Options":{"type":"none","o":"bind","device":"/store/projects/../../etc"}})",
       std::nullopt},
      {R"({"Driver":"local","Mountpoint":"relative/_data","Options":null})", std::nullopt},
      {R"({"Driver":"rexray","Mountpoint":"/m/_data","Options":null})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(storage::volumeHostDir(json::parse(c.volume).as_object()), c.dir) << c.volume;
  }
}

// The engine may send null or leave a key out. Both give an empty entry point, and a null "Cmd"
// gives an empty optional, which differs from a command with no words.
TEST(CreateBodyTest, ImageInspectionGivesEntrypointAndCmd) {
  ImageInfo info = ImageInfo::fromInspect(
      json::parse(R"({"Id":"sha256:1","Config":{"Entrypoint":null,"Cmd":["sh"]}})").as_object());
  EXPECT_EQ(info.id, "sha256:1");
  EXPECT_TRUE(info.entrypoint.empty());
  EXPECT_EQ(info.cmd, std::vector<std::string>{"sh"});
  ImageInfo bare =
      ImageInfo::fromInspect(json::parse(R"({"Id":"sha256:2","Config":{"Cmd":null}})").as_object());
  EXPECT_FALSE(bare.cmd);
}

TEST(SidecarBodyTest, SshSidecarSharesTheVolumeWithoutNoNewPrivileges) {
  // The final argument is an optional mount. Left empty, the sidecar mounts the project's whole
  // volume at "/data".
  json::object body =
      buildSshSidecarBody("p1", "example/ssh:1", "ssh-ed25519 AAAA me", 30022, "0.0.0.0", std::nullopt);
  EXPECT_EQ(std::string(body.at("Image").as_string().c_str()), "example/ssh:1");
  EXPECT_EQ(body.at("Env"),
            (json::array{"PUBLIC_KEY=ssh-ed25519 AAAA me", "USER_NAME=quorv", "PASSWORD_ACCESS=false",
                         "SUDO_ACCESS=false", "PUID=1000", "PGID=1000"}));
  EXPECT_EQ(body.at("Labels"), json::parse(R"({"quorvelin.project":"p1","quorvelin.role":"ssh"})"));
  const json::object& h = host(body);
  EXPECT_FALSE(h.contains("SecurityOpt"));
  EXPECT_EQ(h.at("PortBindings"), json::parse(R"({"2222/tcp":[{"HostIp":"0.0.0.0","HostPort":"30022"}]})"));
  EXPECT_EQ(h.at("Memory"), 128LL * 1024 * 1024);
  EXPECT_EQ(h.at("MemorySwap"), h.at("Memory"));
  // A quarter of a CPU, in billionths.
  EXPECT_EQ(h.at("NanoCpus"), 250000000);
  EXPECT_EQ(h.at("PidsLimit"), 512);
  EXPECT_EQ(h.at("NetworkMode"), "qv-net-p1");
  EXPECT_EQ(h.at("Mounts"), json::parse(R"([{"Type":"volume","Source":"qv-vol-p1","Target":"/data"}])"));
  // With a mount given, the sidecar uses it in place of the whole volume. Here it sees just the
  // "files" folder, still at "/data", and not the database or config folders beside it.
  json::object layout = buildSshSidecarBody("p1", "example/ssh:1", "k", 30022, "0.0.0.0",
                                            storage::layoutMount("p1", "files", "/data", std::nullopt));
  EXPECT_EQ(host(layout).at("Mounts").at(0).at("VolumeOptions").at("Subpath"),
            ".quorvelin-filebrowser/files");
  EXPECT_EQ(host(layout).at("Mounts").at(0).at("Target"), "/data");
}

TEST(SidecarBodyTest, ProbeIsSmallAndReadOnly) {
  // The probe runs nc with -z, which connects without sending data, and -w 2, which gives up after
  // 2 seconds. The target is a container name, so the probe has to join the project's network to
  // resolve it.
  json::object body = buildProbeBody("p1", 5432, "qv-net-p1");
  EXPECT_EQ(body.at("Image"), "busybox:stable");
  EXPECT_EQ(body.at("Cmd"), (json::array{"nc", "-z", "-w", "2", "qv-p1", "5432"}));
  const json::object& h = host(body);
  EXPECT_EQ(h.at("NetworkMode"), "qv-net-p1");
  EXPECT_EQ(h.at("ReadonlyRootfs"), true);
  EXPECT_EQ(h.at("Memory"), 16LL * 1024 * 1024);
  EXPECT_EQ(h.at("PidsLimit"), 16);
}

}  // namespace
}  // namespace qv::agent
