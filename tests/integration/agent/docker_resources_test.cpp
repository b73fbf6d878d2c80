// The Docker client's streams and stored objects against the private engine of
// scripts/test-services: statistics, archives, volumes with disk usage, and networks.
#include "docker_client_fixture.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <functional>
#include <map>

namespace qv::agent::docker::testing {
namespace {

using DockerResources = DockerTest;
using Files = std::map<std::string, std::string>;

// Write callback for libarchive; `out` is the string given to archive_write_open2. It must return
// the number of bytes taken, as libarchive treats a negative result as an error.
la_ssize_t appendTo(archive*, void* out, const void* data, size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

// A tar of `files` (names ending in '/' are directories).
std::string makeTar(const Files& files) {
  std::string out;
  archive* writer = archive_write_new();
  archive_write_set_format_pax_restricted(writer);
  archive_write_open2(writer, &out, nullptr, appendTo, nullptr, nullptr);
  // The map is sorted, so "dir/" comes before "dir/a.txt" and a directory's entry precedes its
  // files.
  for (const auto& [name, content] : files) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    const bool dir = name.ends_with('/');
    archive_entry_set_filetype(entry, dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry, dir ? 0755 : 0644);
    // A tar header holds the size, so it must be set before the header is written.
    archive_entry_set_size(entry, dir ? 0 : static_cast<la_int64_t>(content.size()));
    archive_write_header(writer, entry);
    if (!dir) archive_write_data(writer, content.data(), content.size());
    archive_entry_free(entry);
  }
  // Closing writes the last padding and the end marker through appendTo, so `out` is complete only
  // after this call.
  archive_write_close(writer);
  archive_write_free(writer);
  return out;
}

// The regular files of a tar with their contents.
Files readTar(const std::string& tar) {
  Files files;
  archive* reader = archive_read_new();
  archive_read_support_format_tar(reader);
  EXPECT_EQ(archive_read_open_memory(reader, tar.data(), tar.size()), ARCHIVE_OK);
  archive_entry* entry = nullptr;
  // The loop ends at the end of the archive and on an error alike, so a damaged tar shows up as
  // files missing from the result.
  while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    // The buffer gets its full size beforehand, because archive_read_data fills existing memory
    // and does not grow the string.
    std::string content(static_cast<std::size_t>(archive_entry_size(entry)), '\0');
    if (!content.empty()) archive_read_data(reader, content.data(), content.size());
    files[archive_entry_pathname(entry)] = std::move(content);
  }
  archive_read_free(reader);
  return files;
}

TEST_F(DockerResources, StatsStreamGivesOneJsonDocumentPerRead) {
  const auto id = running("stats");
  auto stream = sync(d().stats(id));
  for (int i = 0; i < 2; ++i) {
    // However the bytes arrive from the engine, one read must give one whole line, or the parse
    // below would fail on half a document.
    const auto line = sync(stream->read());
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->ends_with('\n'));
    const auto sample = json::parse(*line).as_object();
    EXPECT_TRUE(sample.at("memory_stats").is_object());
    EXPECT_TRUE(sample.at("cpu_stats").at("cpu_usage").at("total_usage").is_number());
    EXPECT_TRUE(sample.contains("blkio_stats"));
  }
  stream->close();
  // After close() a read must report the end of the stream rather than wait for the next sample.
  EXPECT_FALSE(sync(stream->read()));
  const auto once = sync(d().statsOnce(id));
  EXPECT_TRUE(once.at("precpu_stats").is_object());
}

TEST_F(DockerResources, ArchivesRoundTrip) {
  // The container is never started; the engine can copy files into and out of one that is only
  // created.
  const auto id = container("archive");
  // "dir/sub/" has no entry of its own, so unpacking must create it. The 7 extra bytes keep the
  // big file from filling its last 512-byte tar block, so padding is covered too.
  const Files files{{"dir/", ""},
                    {"dir/a.txt", "hello archive\n"},
                    {"dir/empty", ""},
                    {"dir/sub/big.bin", pseudoRandom((3 << 20) + 7)}};
  // The big file alone has 3145735 bytes, so with pieces of 102400 bytes the upload takes at least
  // 31 of them.
  StringSource source(makeTar(files), 100 * 1024);
  sync(d().putArchive(id, "/tmp", source));

  // The engine names entries from the last part of the requested path, so they begin with "dir/"
  // and match the keys of `files`.
  auto stream = sync(d().getArchive(id, "/tmp/dir"));
  std::size_t reads = 0;
  std::string tar;
  while (auto piece = sync(stream->read())) {
    tar += *piece;
    ++reads;
  }
  EXPECT_GT(reads, 1u) << "an archive arrives in pieces";
  auto back = readTar(tar);
  Files expected = files;
  // readTar returns regular files only, so the directory entry must not be expected back.
  expected.erase("dir/");
  // This must come before the loop: back[path] adds an empty entry for a missing path, so a lost
  // "dir/empty" would pass there and is only noticed by the count.
  EXPECT_EQ(back.size(), expected.size());
  for (const auto& [path, content] : expected) {
    EXPECT_TRUE(back[path] == content) << path;
  }

  struct Case {
    const char* what;
    std::function<void()> action;
  };
  const std::vector<Case> failures{
      {"get of a missing path", [&] { sync(d().getArchive(id, "/nowhere")); }},
      {"put into a missing path",
       [&] {
         // Each attempt needs a new source, since a StringSource keeps its position and is used up
         // by reading.
         StringSource s(makeTar(files), 64 * 1024);
         sync(d().putArchive(id, "/nowhere", s));
       }},
      {"put into a missing container",
       [&] {
         StringSource s(makeTar(files), 64 * 1024);
         sync(d().putArchive(name("absent"), "/tmp", s));
       }},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.what);
    const auto failure = failureOf(c.action);
    EXPECT_TRUE(failure.engine) << failure.message;
    // The engine may answer before it has taken the whole upload of over 3 MiB. The client must
    // then report that answer and not a broken connection.
    EXPECT_EQ(failure.status, 404) << failure.message;
  }
}

TEST_F(DockerResources, VolumesRoundTripAndShowInDiskUsage) {
  const auto volume = name("vol");
  const auto created = sync(d().createVolume({{"Name", volume}, {"Labels", labels()}}));
  EXPECT_EQ(str(created.at("Name")), volume);
  EXPECT_EQ(str(sync(d().inspectVolume(volume)).at("Labels").at("qv.test.docker")), tag_);
  const auto listed = sync(d().listVolumes({label()}));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(str(listed[0].at("Name")), volume);
  EXPECT_TRUE(sync(d().listVolumes({"qv.test.docker=" + tag_ + "-other"})).empty());

  const json::object mount{{"Type", "volume"}, {"Source", volume}, {"Target", "/data"}};
  const auto writer =
      container("writer", {{"Cmd", json::array{"sh", "-c", "head -c 100000 /dev/zero > /data/f"}},
                           {"HostConfig", json::object{{"Mounts", json::array{mount}}}}});
  ASSERT_TRUE(sync(d().start(writer)));
  // The file must be fully written before disk usage is asked for.
  ASSERT_EQ(sync(d().wait(writer)), 0);

  const auto usage = sync(d().diskUsage());
  // Points into `usage`, which therefore has to stay alive while the entry is read.
  const json::object* entry = nullptr;
  for (const auto& v : usage.at("Volumes").as_array()) {
    if (str(v.at("Name")) == volume) entry = &v.as_object();
  }
  ASSERT_NE(entry, nullptr);
  // The engine gives -1 for a size it has not measured, so the lower bound rules that out as well.
  EXPECT_GE(entry->at("UsageData").at("Size").to_number<std::int64_t>(), 100000);

  // The writer has exited but still exists, and a stopped container keeps its volumes in use. Only
  // after it is removed does the same call succeed.
  const auto inUse = failureOf([&] { sync(d().removeVolume(volume, false)); });
  EXPECT_EQ(inUse.status, 409) << inUse.message;
  sync(d().remove(writer));
  sync(d().removeVolume(volume, false));
  EXPECT_EQ(failureOf([&] { sync(d().inspectVolume(volume)); }).status, 404);
}

TEST_F(DockerResources, NetworksRoundTripAndConnectContainers) {
  const auto network = name("net");
  const auto id = sync(d().createNetwork({{"Name", network}, {"Labels", labels()}}));
  // The network was created under a name and is looked up by it; the id must be the one that
  // createNetwork returned.
  const auto inspected = sync(d().inspectNetwork(network));
  EXPECT_EQ(str(inspected.at("Id")), id);
  EXPECT_EQ(str(inspected.at("Labels").at("qv.test.docker")), tag_);
  const auto listed = sync(d().listNetworks({label()}));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(str(listed[0].at("Name")), network);
  EXPECT_EQ(failureOf([&] {
              sync(d().createNetwork({{"Name", network}, {"Labels", labels()}}));
            }).status,
            409);

  const auto member = running("member");
  sync(d().connect(network, member, {{"Aliases", json::array{"web-alias"}}}));
  // `auto` makes a copy of the inner object. A reference would be left pointing into the inspect
  // result, which is gone after this line.
  const auto networks = sync(d().inspectContainer(member)).at("NetworkSettings").at("Networks").as_object();
  ASSERT_TRUE(networks.contains(network));
  // The engine may add aliases of its own, so the list is searched rather than compared as a
  // whole.
  EXPECT_NE(json::serialize(networks.at(network).at("Aliases")).find("web-alias"), std::string::npos);
  const auto again = failureOf([&] { sync(d().connect(network, member)); });
  EXPECT_TRUE(again.engine);
  EXPECT_EQ(again.status, 403) << again.message;

  sync(d().disconnect(network, member, false));
  EXPECT_FALSE(
      sync(d().inspectContainer(member)).at("NetworkSettings").at("Networks").as_object().contains(network));
  // The engine refuses to remove a network that a running container is attached to, so the
  // disconnect has to come first. The member itself is left to TearDown.
  sync(d().removeNetwork(network));
  EXPECT_EQ(failureOf([&] { sync(d().inspectNetwork(network)); }).status, 404);
}

}  // namespace
}  // namespace qv::agent::docker::testing
