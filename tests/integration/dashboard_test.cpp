// The dashboard server over real HTTP: gate, static files, proof, limits and error shapes.
#include "harness.hpp"

#include "qv/crypto.hpp"

#include <gtest/gtest.h>

namespace qv::test {
namespace {

using boost::beast::http::verb;

// One controller process serves the whole suite, so whatever a test changes in it is seen by the
// tests after it. The tests here create no accounts and store nothing through the API, which keeps
// them independent of their order. The pointer is filled in SetUpTestSuite, so the process starts
// only when the suite runs.
class Dashboard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { controller_ = new Controller(); }
  static void TearDownTestSuite() { delete controller_; }
  static Controller& c() { return *controller_; }
  static inline Controller* controller_ = nullptr;
};

TEST_F(Dashboard, ServesTheStaticFilesWithTheirTypesAndSecurityHeaders) {
  const struct {
    const char* path;
    const char* type;
  } files[] = {{"/", "text/html; charset=utf-8"}, {"/app.js", "text/javascript"},
               {"/style.css", "text/css"},        {"/xterm.js", "text/javascript"},
               {"/xterm.css", "text/css"},        {"/icon.svg", "image/svg+xml"}};
  for (const auto& f : files) {
    const Reply reply = c().get(f.path);
    EXPECT_EQ(reply.status, 200u) << f.path;
    EXPECT_EQ(reply.raw.header("content-type"), f.type) << f.path;
    EXPECT_FALSE(reply.body.empty()) << f.path;
    EXPECT_EQ(reply.raw.header("cache-control"), "no-store");
    EXPECT_EQ(reply.raw.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(reply.raw.header("referrer-policy"), "no-referrer");
    EXPECT_EQ(reply.raw.header("x-frame-options"), "DENY");
    EXPECT_TRUE(
        reply.raw.header("content-security-policy").starts_with("default-src 'self'; script-src 'self';"));
  }
  EXPECT_NE(c().get("/").body.find("<title>Quorvelin Local</title>"), std::string::npos);
}

// The library's distribution file ends with a comment naming a source map that is not served;
// the embedded copy leaves that line out and keeps every other byte.
TEST_F(Dashboard, ServesXtermWithoutItsSourceMapComment) {
  // The library must be installed in the source tree. For a missing file readFile gives an empty
  // string, and the prefix check below then fails.
  const std::string original = readFile(fs::path(QV_SOURCE_DIR) / "node_modules/@xterm/xterm/lib/xterm.js");
  const Reply reply = c().get("/xterm.js");
  // The exact size belongs to one build of the library and has to be changed together with it.
  EXPECT_EQ(reply.body.size(), 289408u);
  EXPECT_EQ(reply.body.find("sourceMappingURL"), std::string::npos);
  EXPECT_TRUE(reply.body.ends_with("\n"));
  // Being a prefix of the original means that bytes were dropped only at the end. Together with
  // the fixed size this pins where the cut is made.
  EXPECT_TRUE(original.starts_with(reply.body));
  EXPECT_EQ(c().get("/xterm.js.map").status, 404u);
}

// HEAD has to announce the length of the body that GET would send. The sizes come from two
// separate requests, so each path listed must give an answer of the same length both times.
TEST_F(Dashboard, HeadAnswersAsGetWithoutTheBody) {
  for (const char* path : {"/", "/xterm.js", "/api/overview"}) {
    const Reply get = c().get(path);
    const Reply head = request(c().port(), verb::head, path);
    EXPECT_EQ(head.status, 200u) << path;
    EXPECT_EQ(head.body, "") << path;
    EXPECT_EQ(head.raw.header("content-length"), std::to_string(get.body.size())) << path;
    EXPECT_EQ(head.raw.header("content-type"), get.raw.header("content-type")) << path;
    EXPECT_EQ(head.raw.header("x-frame-options"), "DENY") << path;
  }
  // HEAD is accepted only where GET is: this path is used with POST, so the answer is 405 and not
  // an empty 200.
  EXPECT_EQ(request(c().port(), verb::head, "/api/login").status, 405u);
}

TEST_F(Dashboard, AnswersTheInstanceProofOnlyFor64ByteNonces) {
  // The key is used as the text stored in the file, without decoding its hex digits.
  const std::string key = readFile(c().dir() / "instance.key");
  const std::string nonce = crypto::randomToken();
  const Reply proof = c().get("/instance/" + nonce);
  EXPECT_EQ(proof.status, 200u);
  EXPECT_EQ(proof.body, crypto::hmacSha256Hex(key, nonce));
  // A nonce of the wrong length still gets status 200, but with an empty body instead of a proof.
  // Controller::start depends on this when it probes with the one-letter nonce "x".
  EXPECT_EQ(c().get("/instance/" + std::string(63, 'a')).body, "");
  EXPECT_EQ(c().get("/instance/" + std::string(63, 'a')).status, 200u);
  // percent-decoded before it is measured: 62 letters and "%41%41" make 64 bytes
  const std::string decoded = std::string(62, 'a') + "AA";
  // The segment is 68 characters as sent, 62 letters plus 6 for the two escapes, and decodes to 64
  // bytes. The proof is computed over the decoded text, not over the path as written.
  EXPECT_EQ(c().get("/instance/" + std::string(62, 'a') + "%41%41").body,
            crypto::hmacSha256Hex(key, decoded));
}

TEST_F(Dashboard, GateRefusesForeignHostsOriginsAndForwardedProofs) {
  const std::string host = "127.0.0.1:" + std::to_string(c().port());
  const struct {
    Headers headers;
    unsigned status;
  } cases[] = {
      {{{"Host", "localhost:" + std::to_string(c().port())}}, 403},
      {{{"Host", "127.0.0.1:9999"}}, 200},
      {{{"Host", "127.0.0.1:0" + std::to_string(c().port())}}, 403},
      {{{"Origin", "http://" + host}}, 200},
      {{{"Origin", "http://attacker.example"}}, 403},
  };
  // The accepted Host with port 9999 shows that the port need not be the controller's own, yet a
  // leading zero in it is refused, as is the name localhost. The first header's value labels a
  // failure, so every case needs at least one header.
  for (const auto& test : cases) {
    const Reply reply = c().get("/api/overview", test.headers);
    EXPECT_EQ(reply.status, test.status) << test.headers[0].second;
    if (test.status == 403) {
      EXPECT_EQ(reply.error(), "You do not have access to this operation.");
      EXPECT_EQ(reply.raw.header("x-frame-options"), "");  // refusals carry no security headers
    }
  }
  // The edge key lets a request in for another authority, but the same headers are refused on the
  // instance path, so a proof cannot be fetched through the edge. A wrong key gives 403 even
  // though the request comes over loopback like the others.
  const std::string edgeKey = readFile(c().dir() / "edge.key");
  const Headers forwarded{{"X-Quorvelin-Edge", edgeKey}, {"X-Quorvelin-Authority", "dash.example.com"}};
  EXPECT_EQ(c().get("/api/overview", forwarded).status, 200u);
  EXPECT_EQ(c().get("/instance/" + crypto::randomToken(), forwarded).status, 403u);
  EXPECT_EQ(
      c().get("/api/overview", {{"X-Quorvelin-Edge", "wrong"}, {"X-Quorvelin-Authority", "dash.example.com"}})
          .status,
      403u);
}

TEST_F(Dashboard, UnknownPathsMethodsAndBodies) {
  const Reply unknown = c().get("/no/such/page");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, "");
  EXPECT_EQ(c().post("/api/overview", "{}").status, 405u);

  // post() adds the JSON content type only when the caller gives none, so text/plain reaches the
  // server as it is.
  const Reply plain = c().post("/api/login", "{}", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(plain.status, 400u);
  EXPECT_EQ(plain.error(), "Expected a JSON request.");

  // Three refusals are kept apart here: a wrong content type and malformed JSON give 400, while
  // well-formed JSON of the wrong shape gives 422. The malformed case is answered in plain text,
  // so it is checked by its header and not through error(), which parses JSON.
  const Reply notJson = c().post("/api/login", "{not json");
  EXPECT_EQ(notJson.status, 400u);
  EXPECT_EQ(notJson.raw.header("content-type").substr(0, 10), "text/plain");
  EXPECT_EQ(c().post("/api/login", R"({"username": 5, "password": "x"})").status, 422u);
  EXPECT_EQ(c().post("/api/login", "[]").status, 422u);

  // The body is 2 * 1024 * 1024 = 2097152 spaces. Spaces alone are not valid JSON either, so 413
  // instead of 400 shows that the size is judged before the content.
  const Reply huge = c().post("/api/login", std::string(2 * 1024 * 1024, ' '));
  EXPECT_EQ(huge.status, 413u);
  // the controller still serves after the refusal
  EXPECT_EQ(c().get("/").status, 200u);
}

}  // namespace
}  // namespace qv::test
