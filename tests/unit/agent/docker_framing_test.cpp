// The Docker client's pure pieces: stream framings and how names become request paths.
#include "docker/docker_engine.hpp"
#include "docker/docker_streams.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qv::agent::docker::detail {
namespace {

// Builds one frame of the engine's multiplexed output: the stream number, three zero bytes, then
// the payload length as four bytes with the highest first. A length of 70000 is written as 0, 1,
// 0x11, 0x70.
std::string frame(int stream, std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out{static_cast<char>(stream),
                  0,
                  0,
                  0,
                  static_cast<char>(n >> 24),
                  static_cast<char>(n >> 16),
                  static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + std::string(payload);
}

// Collects the payloads of stream 1 in out and those of any other stream in err.
struct Demuxed {
  std::string out, err;
};

// Feeds `bytes` in pieces of `piece` bytes.
Demuxed demux(const std::string& bytes, std::size_t piece) {
  Demuxer demuxer;
  Demuxed got;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    // Payloads are appended, so the result does not depend on how many callbacks deliver one
    // frame. For the last piece substr stops at the end of the input.
    demuxer.feed(std::string_view(bytes).substr(at, piece),
                 [&](int stream, std::string_view payload) { (stream == 1 ? got.out : got.err) += payload; });
  }
  return got;
}

TEST(DockerDemuxer, SplitsStreamsWhereverTheInputIsCut) {
  const std::string big(70000, 'x');  // a length that needs more than the low header byte
  // The frame with an empty payload has a header and nothing after it; the demuxer must move on to
  // the next header instead of waiting for data.
  const std::string bytes = frame(1, "hello ") + frame(2, "oops\n") + frame(1, "") + frame(1, big) +
                            frame(2, "end\n") + frame(1, "world\n");
  // The header is 8 bytes long, so pieces of 1, 3 and 7 cut it, 8 matches it and 9 runs into the
  // payload. The last size feeds everything at once, with several frames in one call.
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{8}, std::size_t{9},
                            std::size_t{4096}, bytes.size()}) {
    SCOPED_TRACE(piece);
    const auto got = demux(bytes, piece);
    EXPECT_TRUE(got.out == "hello " + big + "world\n");
    EXPECT_EQ(got.err, "oops\nend\n");
  }
}

TEST(DockerLineSplitter, HandsOutCompleteLinesAndKeepsTheRest) {
  LineSplitter lines;
  lines.feed("{\"a\":1}\n{\"b\"");
  // A returned line keeps its newline, which is how an empty line, "\n", differs from having no
  // complete line, std::nullopt.
  EXPECT_EQ(lines.next(), "{\"a\":1}\n");
  EXPECT_EQ(lines.next(), std::nullopt);
  lines.feed(":2}\n\n{\"c\":3}");
  EXPECT_EQ(lines.next(), "{\"b\":2}\n");
  EXPECT_EQ(lines.next(), "\n");
  EXPECT_EQ(lines.next(), std::nullopt);
  // rest hands over the unfinished tail and empties the splitter, so a second call returns
  // nothing.
  EXPECT_EQ(lines.rest(), "{\"c\":3}");
  EXPECT_EQ(lines.rest(), "");
}

TEST(DockerLineSplitter, RefusesALineBeyondItsLimit) {
  LineSplitter lines(16);
  // These 15 bytes fit the limit of 16. Taking the first line removes 11 of them and leaves 4, the
  // next 6 make 10, and another 10 would make 20, which throws. Lines already handed out do not
  // count.
  lines.feed("0123456789\n0123");
  EXPECT_EQ(lines.next(), "0123456789\n");
  lines.feed("456789");  // 10 pending: still within the limit
  EXPECT_THROW(lines.feed("0123456789"), Error);
}

TEST(DockerPaths, NamesAreCheckedAndEncoded) {
  const std::vector<std::pair<std::string, std::string>> segments{
      {"qv-demo", "qv-demo"},
      {"/qv-demo", "qv-demo"},  // as inspection reports names
      {"a b?c#d%e", "a%20b%3Fc%23d%25e"},
      {"3f2a:1@x", "3f2a:1@x"},
  };
  // One leading slash is dropped, and characters with a meaning in a URL are percent-encoded,
  // while ':' and '@' stay as they are.
  for (const auto& [name, path] : segments) EXPECT_EQ(objectSegment(name, "container"), path) << name;
  // After the leading slash is gone, an empty name, a dot segment or a further slash is refused,
  // because each would change which path the request goes to.
  for (const std::string bad : {"", "/", ".", "..", "/..", "a/b", "../info"}) {
    EXPECT_THROW(objectSegment(bad, "container"), Error) << bad;
  }

  // Image names may contain slashes, so the rule applies to every part between them: an empty
  // part, "." or ".." makes the whole name fail.
  EXPECT_EQ(imagePath("registry.local:5000/team/app:1.2"), "registry.local:5000/team/app:1.2");
  EXPECT_EQ(imagePath("busybox@sha256:ab12"), "busybox@sha256:ab12");
  for (const std::string bad : {"", "busybox/", "/busybox", "a//b", "a/../b", "./a"}) {
    EXPECT_THROW(imagePath(bad), Error) << bad;
  }
}

TEST(DockerPaths, QueryValuesAreEncoded) {
  EXPECT_EQ(Query().str(), "");
  // The first value is introduced by "?" and later ones by "&". An "&" or "=" inside a value must
  // be encoded, or the engine would read it as the start of another parameter.
  EXPECT_EQ(Query().add("t", 10).add("name", "a&b=c d").str(), "?t=10&name=a%26b%3Dc%20d");
  EXPECT_EQ(Query().add("filters", R"({"label":["k=v"]})").str(),
            "?filters=%7B%22label%22%3A%5B%22k%3Dv%22%5D%7D");
}

// The engine's newest API is used (volume subpaths need 1.45), within what it accepts and never
// below the floor the create bodies need.
TEST(DockerVersion, AgreedMinorFollowsTheEngine) {
  // An engine that offers 1.20 still gets kOldestMinor. Without "ApiVersion" the minimum of 1.44
  // raises the result to 44. Another major version or unreadable text gives kFallbackMinor.
  const std::pair<const char*, int> cases[] = {
      {R"({"ApiVersion":"1.41","MinAPIVersion":"1.12"})", 41},
      {R"({"ApiVersion":"1.45","MinAPIVersion":"1.24"})", 45},
      {R"({"ApiVersion":"1.51","MinAPIVersion":"1.24"})", 51},
      {R"({"ApiVersion":"1.20","MinAPIVersion":"1.12"})", kOldestMinor},
      {R"({"MinAPIVersion":"1.44"})", 44},
      {R"({"ApiVersion":"2.0"})", kFallbackMinor},
      {R"({"ApiVersion":"latest"})", kFallbackMinor},
      {R"({})", kFallbackMinor},
  };
  for (const auto& [version, minor] : cases) {
    EXPECT_EQ(agreedMinor(json::parse(version).as_object()), minor) << version;
  }
}

}  // namespace
}  // namespace qv::agent::docker::detail
