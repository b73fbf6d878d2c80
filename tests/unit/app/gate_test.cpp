/*
 * Builds request descriptions in memory and checks the verdict the gate returns for them, with no
 * server or socket. Two helpers make a direct request and one forwarded by the edge; a test then
 * changes single facts, so a refusal can be traced to the fact that changed. The rules build on
 * each other: the Host comes first, then the Origin, then the content type of a POST. A forwarded
 * request is judged by its key and authority as well.
 */
#include "main/gate.hpp"

#include <gtest/gtest.h>

namespace qv::gate {
namespace {

constexpr std::uint16_t kPort = 18741;
const std::string kEdgeKey(64, 'e');

RequestFacts get(std::string_view host) {
  return {.method = "GET", .path = "/", .host = host};
}

// With its defaults and a public name as authority this request passes. The host carries the same
// port as kPort, which forwarded requests need and direct ones do not.
RequestFacts forwarded(std::string_view authority, std::string_view path = "/") {
  return {.method = "GET", .path = path, .host = "127.0.0.1:18741", .edge = kEdgeKey, .authority = authority};
}

TEST(RequestGate, HostRules) {
  const struct {
    std::optional<std::string_view> host;
    Verdict verdict;
  } cases[] = {
      {"127.0.0.1:18741", Verdict::Pass},       {"127.0.0.1:9999", Verdict::Pass},
      {"127.0.0.1:1", Verdict::Pass},           {"127.0.0.1:65535", Verdict::Pass},
      {"localhost:18741", Verdict::Forbidden},  {"127.0.0.1:018741", Verdict::Forbidden},
      {"127.0.0.1:0", Verdict::Forbidden},      {"127.0.0.1:65536", Verdict::Forbidden},
      {"127.0.0.1:+80", Verdict::Forbidden},    {"127.0.0.1", Verdict::Forbidden},
      {"127.0.0.1:", Verdict::Forbidden},       {"127.0.0.1:80 ", Verdict::Forbidden},
      {"127.0.0.1:80\x01", Verdict::Forbidden}, {std::nullopt, Verdict::Forbidden},
  };
  for (const auto& c : cases) {
    // The empty host is a placeholder; the next line replaces it, so that the last case can leave
    // the host absent.
    RequestFacts r = get("");
    r.host = c.host;
    EXPECT_EQ(check(r, kPort, kEdgeKey), c.verdict) << c.host.value_or("(none)");
  }
}

TEST(RequestGate, OriginMustMatchTheHostTheBrowserUsed) {
  RequestFacts r = get("127.0.0.1:18741");
  r.origin = "http://127.0.0.1:18741";
  EXPECT_EQ(check(r, kPort, kEdgeKey), Verdict::Pass);
  r.origin = "http://evil.example";
  EXPECT_EQ(check(r, kPort, kEdgeKey), Verdict::Forbidden);
  r.host = "127.0.0.1:9999";  // an SSH forward on another local port
  r.origin = "http://127.0.0.1:9999";
  EXPECT_EQ(check(r, kPort, kEdgeKey), Verdict::Pass);
  // Browsers send the text "null" for an opaque origin. It counts as a mismatch, unlike a request
  // with no origin.
  r.origin = "null";
  EXPECT_EQ(check(r, kPort, kEdgeKey), Verdict::Forbidden);
}

TEST(RequestGate, ForwardedRequests) {
  EXPECT_EQ(check(forwarded("dash.example.com"), kPort, kEdgeKey), Verdict::Pass);
  EXPECT_EQ(check(forwarded("example"), kPort, kEdgeKey), Verdict::Forbidden);
  EXPECT_EQ(check(forwarded("2001:db8::1"), kPort, kEdgeKey), Verdict::Forbidden);
  EXPECT_EQ(check(forwarded("192.168.1.10"), kPort, kEdgeKey), Verdict::Forbidden);
  // The key, port and authority are good here, so the path alone causes the refusal.
  EXPECT_EQ(check(forwarded("dash.example.com", "/instance/abc"), kPort, kEdgeKey), Verdict::Forbidden);
  for (std::string_view zoned : {"2a00::1%1", "2a00::1%eth0", "2a00::1%zz"}) {
    RequestFacts r = forwarded(zoned);
    EXPECT_EQ(check(r, kPort, kEdgeKey), Verdict::Forbidden) << zoned;
    // The origin matches the zoned address, which shows that the zone itself is refused and not a
    // difference between origin and authority.
    const std::string origin = "https://[" + std::string(zoned) + "]";
    r.origin = origin;
    EXPECT_EQ(check(r, kPort, kEdgeKey), Verdict::Forbidden) << zoned;
  }

  // The authority holds an IPv6 address without brackets, while an origin needs them, so the two
  // cannot be compared as plain text.
  RequestFacts v6 = forwarded("2a00::1");
  v6.origin = "https://[2a00::1]";
  EXPECT_EQ(check(v6, kPort, kEdgeKey), Verdict::Pass);
  v6.origin = "https://2a00::1";
  EXPECT_EQ(check(v6, kPort, kEdgeKey), Verdict::Forbidden);

  RequestFacts r = forwarded("dash.example.com");
  r.origin = "https://dash.example.com";
  EXPECT_EQ(check(r, kPort, kEdgeKey), Verdict::Pass);
  // This origin equals the request's own Host, yet it fails: a forwarded request is compared with
  // its authority, over https.
  r.origin = "http://127.0.0.1:18741";
  EXPECT_EQ(check(r, kPort, kEdgeKey), Verdict::Forbidden);

  RequestFacts wrongKey = forwarded("dash.example.com");
  const std::string otherKey(64, 'f');
  wrongKey.edge = otherKey;
  EXPECT_EQ(check(wrongKey, kPort, kEdgeKey), Verdict::Forbidden);
  RequestFacts otherPort = forwarded("dash.example.com");
  otherPort.host = "127.0.0.1:9999";  // the edge always targets the dashboard's own port
  EXPECT_EQ(check(otherPort, kPort, kEdgeKey), Verdict::Forbidden);
  RequestFacts noAuthority = forwarded("dash.example.com");
  noAuthority.authority.reset();
  EXPECT_EQ(check(noAuthority, kPort, kEdgeKey), Verdict::Forbidden);
}

// The media type is matched in lower case and must end there or go on with parameters, so a longer
// type with the same beginning fails.
TEST(RequestGate, PostsMustBeJson) {
  const struct {
    std::optional<std::string_view> type;
    Verdict verdict;
  } cases[] = {
      {"application/json", Verdict::Pass},
      {"application/json; charset=utf-8", Verdict::Pass},
      {"text/plain", Verdict::NotJson},
      {"Application/JSON", Verdict::NotJson},
      {"application/json-patch+json", Verdict::NotJson},
      {std::nullopt, Verdict::NotJson},
  };
  for (const auto& c : cases) {
    RequestFacts r = get("127.0.0.1:18741");
    r.method = "POST";
    r.contentType = c.type;
    EXPECT_EQ(check(r, kPort, kEdgeKey), c.verdict) << c.type.value_or("(none)");
  }
  // A zip is accepted on the upload route of one project, and nowhere else.
  const struct {
    std::string_view path;
    Verdict verdict;
  } zips[] = {
      {"/api/projects/abc/upload", Verdict::Pass},    {"/api/projects/abc/write", Verdict::NotJson},
      {"/api/projects/upload", Verdict::NotJson},     {"/api/projects//upload", Verdict::NotJson},
      {"/api/projects/a/b/upload", Verdict::NotJson}, {"/api/install", Verdict::NotJson},
  };
  for (const auto& z : zips) {
    RequestFacts r = get("127.0.0.1:18741");
    r.method = "POST";
    r.path = z.path;
    r.contentType = "application/zip";
    EXPECT_EQ(check(r, kPort, kEdgeKey), z.verdict) << z.path;
  }
  // host and origin refusals come first
  RequestFacts r = get("localhost:18741");
  r.method = "POST";
  EXPECT_EQ(check(r, kPort, kEdgeKey), Verdict::Forbidden);
}

}  // namespace
}  // namespace qv::gate
