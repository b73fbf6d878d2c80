#include "engine/engine_client.hpp"
#include "integration/runtime/engine_standin.hpp"
#include "qv/agent_protocol.hpp"
#include "qv/crypto.hpp"
#include "qv/error.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <set>
#include <thread>

namespace qv::engine {
namespace {

namespace json = boost::json;
using test::EngineStandIn;
using test::keptAliveReply;
using test::replyUntilClose;
using test::replyWithLength;
using test::SeenRequest;

// The client and rightProof must use the same credential, or no proof would match.
const std::string kCredential(64, 'c');

// A successful call fills value and leaves error empty; a thrown Error fills error and leaves
// value unset.
struct Outcome {
  std::optional<json::value> value;
  std::string error;
};

// The client and the outcome are passed as pointers and must outlive the coroutine; call keeps
// both in its own frame while the runtime runs. Exceptions other than Error are not caught here.
awaitable<int> callEngine(const EngineClient* client, Outcome* out, Verb method, std::string path,
                          std::optional<json::value> body) {
  try {
    out->value = co_await client->request(method, std::move(path), std::move(body));
  } catch (const Error& e) {
    out->error = e.message();
  }
  co_return 0;
}

// Each call builds a new client and a new runtime, so a proof accepted in one call cannot carry
// over to the next.
Outcome call(std::uint16_t port, Verb method = Verb::get, std::string path = "/local/catalog",
             std::optional<json::value> body = std::nullopt) {
  crypto::init();
  EngineClient client(std::make_shared<http::HttpClient>(), kCredential, port);
  Outcome out;
  Runtime runtime;
  runtime.run([&] { return callEngine(&client, &out, method, path, body); });
  return out;
}

// Several calls in turn through one client, as the program makes them.
std::vector<Outcome> callInTurn(std::uint16_t port, int calls) {
  crypto::init();
  EngineClient client(std::make_shared<http::HttpClient>(), kCredential, port);
  std::vector<Outcome> out(static_cast<std::size_t>(calls));
  Runtime runtime;
  runtime.run([&]() -> awaitable<int> {
    for (auto& outcome : out)
      co_await callEngine(&client, &outcome, Verb::post, "/projects/x/start", std::nullopt);
    co_return 0;
  });
  return out;
}

// Expects a target for which isIdentity holds. It drops the prefix by length without comparing it,
// and substr throws if the target is shorter than that.
std::string nonceOf(const SeenRequest& req) {
  return req.target.substr(std::string("/local/identity/").size());
}

bool isIdentity(const SeenRequest& req) {
  return req.target.starts_with("/local/identity/");
}

std::string rightProof(const SeenRequest& req) {
  return agent_protocol::identityProof(kCredential, nonceOf(req));
}

// An agent that proves itself and answers API calls with `api`.
EngineStandIn::Answer agentAnswering(std::string api) {
  // The reply is captured by value because the returned function outlives this call.
  return [api](const SeenRequest& req) {
    return isIdentity(req) ? replyWithLength(200, rightProof(req), "text/plain") : api;
  };
}

TEST(EngineClient, ForeignServicesNeverReceiveTheCredential) {
  const struct {
    const char* what;
    EngineStandIn::Answer identity;
  } cases[] = {
      {"wrong proof", [](const SeenRequest&) { return replyWithLength(200, std::string(64, 'a')); }},
      {"404 page",
       [](const SeenRequest&) { return replyWithLength(404, "<html>Not Found</html>", "text/html"); }},
      {"proof without a declared length",
       [](const SeenRequest& r) { return replyUntilClose(200, rightProof(r)); }},
      {"proof with a longer declared length",
       [](const SeenRequest& r) { return replyWithLength(200, rightProof(r) + "\n"); }},
      {"proof in upper case",
       [](const SeenRequest& r) {
         // The digest is correct apart from letter case, so this case fails only if the comparison
         // is case-sensitive.
         std::string proof = rightProof(r);
         for (auto& c : proof) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return replyWithLength(200, proof);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EngineStandIn standIn(c.identity);
    const Outcome out = call(standIn.port());
    EXPECT_EQ(out.error, kForeignService);
    // One recorded request means the call ended at the identity step and the API request was never
    // sent. Later checks index into the list, so a wrong size has to stop the test here.
    ASSERT_EQ(standIn.seen().size(), 1u);
    EXPECT_FALSE(standIn.seen()[0].hasAuthorization());
  }
}

TEST(EngineClient, ProofWithStatus500PassesAndEachCallUsesAFreshNonce) {
  EngineStandIn standIn([](const SeenRequest& req) {
    // The body decides, not the status: a 500 with the right proof is accepted, while the wrong
    // proof with status 200 in the test above is refused.
    if (isIdentity(req)) return replyWithLength(500, rightProof(req), "text/plain");
    return replyWithLength(200, R"({"mode":"none"})");
  });
  const Outcome first = call(standIn.port(), Verb::get, "/local/transport");
  const Outcome second = call(standIn.port(), Verb::get, "/local/transport");
  ASSERT_EQ(first.error, "");
  EXPECT_EQ(*first.value, json::parse(R"({"mode":"none"})"));
  EXPECT_EQ(second.error, "");

  const auto seen = standIn.seen();
  // Two calls give four requests: indexes 0 and 2 are the identity questions, 1 and 3 the API
  // requests that follow them.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(isIdentity(seen[0]));
  EXPECT_TRUE(isIdentity(seen[2]));
  EXPECT_NE(nonceOf(seen[0]), nonceOf(seen[2]));
  EXPECT_TRUE(agent_protocol::isLowerHex64(nonceOf(seen[0])));
  EXPECT_FALSE(seen[0].hasAuthorization());
  EXPECT_EQ(seen[1].target, "/local/transport");
  EXPECT_NE(seen[1].head.find("Authorization: Bearer " + kCredential + "\r\n"), std::string::npos);
}

TEST(EngineClient, TheProofIsTheLabelledHmacOfTheNonce) {
  const std::string nonce(64, '1');
  // Pins the exact text that is hashed, the label directly followed by the nonce, with the
  // credential as the key. Both ends must build it alike, so a change to either part breaks the
  // proof.
  EXPECT_EQ(agent_protocol::identityProof(kCredential, nonce),
            crypto::hmacSha256Hex(kCredential, "quorvelin-agent:" + nonce));
}

TEST(EngineClient, RequestSendsTheJsonBodyAndReturnsTheReply) {
  EngineStandIn standIn(agentAnswering(replyWithLength(200, R"({"ok":true})")));
  const json::value body = json::parse(R"({"key":"static-site","values":{},"publicPort":32000})");
  const Outcome out = call(standIn.port(), Verb::post, "/local/resolve?x=a+b", body);
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(*out.value, json::parse(R"({"ok":true})"));
  // Index 0 is the identity question, so the API request is at index 1.
  const auto api = standIn.seen().at(1);
  EXPECT_EQ(api.method, "POST");
  // The query string goes out as written: the plus sign is neither percent-encoded nor turned into
  // a space.
  EXPECT_EQ(api.target, "/local/resolve?x=a+b");
  EXPECT_EQ(json::parse(api.body), body);
  EXPECT_NE(api.head.find("Content-Type: application/json\r\n"), std::string::npos);
}

TEST(EngineClient, RepliesBecomeOneUserFacingMessage) {
  std::string longText;
  // The text is 600 characters but 1200 bytes. The expected cut keeps 500 characters, which is
  // 1000 bytes; a cut at 500 bytes would keep only 250 characters.
  for (int i = 0; i < 600; ++i) longText += "\xC3\xA9";  // "é": two bytes, one character
  std::string firstFiveHundred;
  for (int i = 0; i < 500; ++i) firstFiveHundred += "\xC3\xA9";
  // The service's own text is used only when the reply is a JSON object with a string under
  // "error". Other JSON error replies give the general failure message, and bodies that are not
  // JSON give the invalid reply message, whether the status is a success or not. The empty last
  // reply closes the connection after identity was proven, which has its own offline message.
  const struct {
    const char* what;
    std::string api;
    std::string message;
  } cases[] = {
      {"600-character error", replyWithLength(409, json::serialize(json::object{{"error", longText}})),
       firstFiveHundred},
      {"short error", replyWithLength(400, R"({"error":"invalid body"})"), "invalid body"},
      {"numeric error", replyWithLength(409, R"({"error":42})"), std::string(kOperationFailed)},
      {"no error member", replyWithLength(500, R"({"message":"x"})"), std::string(kOperationFailed)},
      {"array reply", replyWithLength(500, R"(["error"])"), std::string(kOperationFailed)},
      {"HTML error page", replyWithLength(502, "<html><body>Bad Gateway</body></html>", "text/html"),
       std::string(kInvalidReply)},
      {"empty success", replyWithLength(200, ""), std::string(kInvalidReply)},
      {"success that is not JSON", replyUntilClose(200, "ok"), std::string(kInvalidReply)},
      {"connection closed without reply", "", std::string(kRequestOffline)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EngineStandIn standIn(agentAnswering(c.api));
    const Outcome out = call(standIn.port(), Verb::post, "/projects/x/start");
    EXPECT_EQ(out.error, c.message);
    EXPECT_FALSE(out.value);
  }
}

TEST(EngineClient, NothingListeningIsOffline) {
  std::uint16_t port = 0;
  {
    EngineStandIn closed([](const SeenRequest&) { return std::string(); });
    port = closed.port();
  }
  EXPECT_EQ(call(port).error, kEngineOffline);
}

TEST(EngineClient, SilentServiceIsOfflineAfterTheIdentityLimit) {
  EngineStandIn silent([](const SeenRequest&) {
    // The answer comes 700 ms after the limit, while the test allows the call at most 600 ms
    // beyond it. A client that waited for the answer would therefore miss the bound.
    std::this_thread::sleep_for(kIdentityLimit + std::chrono::milliseconds(700));
    return std::string();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(call(silent.port()).error, kEngineOffline);
  // The limit, not the stand-in's delay, ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kIdentityLimit + std::chrono::milliseconds(600));
  EXPECT_FALSE(silent.seen().at(0).hasAuthorization());
}

TEST(EngineClient, UnreadableIdentityBodyFailsWithTheTransportText) {
  // Both replies declare 64 bytes, the length of a hex HMAC-SHA256 proof, so they get past the
  // length check that turns other replies into a foreign service. The failure then comes from
  // reading the body.
  const struct {
    const char* what;
    std::string reply;
    std::string message;
  } cases[] = {
      {"64 bytes declared, 10 sent", "HTTP/1.1 200 OK\r\nContent-Length: 64\r\n\r\n0123456789", ""},
      {"64 bytes that are not UTF-8", replyWithLength(200, std::string(64, '\xff')),
       "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EngineStandIn standIn([&c](const SeenRequest&) { return c.reply; });
    const Outcome out = call(standIn.port());
    EXPECT_NE(out.error, "");
    EXPECT_NE(out.error, kEngineOffline);
    EXPECT_NE(out.error, kForeignService);
    // An empty message marks a case whose exact wording is not pinned; the three checks above
    // still apply to it.
    if (!c.message.empty()) {
      EXPECT_EQ(out.error, c.message);
    }
    EXPECT_EQ(standIn.seen().size(), 1u);
  }
}

// Kept alive, one connection carries every proof and every call; each call still has its own
// proof with a fresh nonce before the credential goes out.
TEST(EngineClient, ProofsAndCallsShareAKeptAliveConnection) {
  EngineStandIn standIn(
      [](const SeenRequest& req) {
        return isIdentity(req) ? keptAliveReply(200, rightProof(req), "text/plain")
                               : keptAliveReply(200, "{}");
      },
      0, true);
  const auto outcomes = callInTurn(standIn.port(), 5);
  for (const auto& out : outcomes) EXPECT_EQ(out.error, "");
  const auto seen = standIn.seen();
  ASSERT_EQ(seen.size(), 10u);
  std::set<std::string> nonces;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].connection, 1);
    EXPECT_EQ(isIdentity(seen[i]), i % 2 == 0);
    EXPECT_EQ(seen[i].hasAuthorization(), i % 2 == 1);
    if (isIdentity(seen[i])) nonces.insert(nonceOf(seen[i]));
  }
  EXPECT_EQ(nonces.size(), 5u);
}

// An agent that closes after each reply, saying so or not: no request is sent on a connection
// it closed, so every call gets through, each on a connection of its own.
TEST(EngineClient, ConnectionsThePeerClosedAreNotReused) {
  const struct {
    const char* what;
    std::string (*reply)(int, const std::string&, const std::string&);
  } cases[] = {{"closes silently", keptAliveReply}, {"says it closes", test::replyWithLength}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EngineStandIn standIn([&c](const SeenRequest& req) {
      return isIdentity(req) ? c.reply(200, rightProof(req), "text/plain")
                             : c.reply(200, R"({"ok":1})", "application/json");
    });
    const auto outcomes = callInTurn(standIn.port(), 4);
    for (const auto& out : outcomes) {
      EXPECT_EQ(out.error, "");
      EXPECT_EQ(out.value, json::value(json::parse(R"({"ok":1})")));
    }
    const auto seen = standIn.seen();
    std::set<int> connections;
    int calls = 0;
    for (const auto& req : seen) {
      connections.insert(req.connection);
      calls += req.hasAuthorization() ? 1 : 0;
    }
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(connections.size(), seen.size()) << "a request went on a connection the agent had closed";
  }
}

// A service that has taken over a kept-alive connection (or answers on it with a proof it saw
// before) fails the fresh proof there, and the credential never follows.
TEST(EngineClient, ReplayedProofOnAReusedConnectionGetsNoCredential) {
  auto firstProof = std::make_shared<std::string>();
  EngineStandIn standIn(
      [firstProof](const SeenRequest& req) {
        if (!isIdentity(req)) return keptAliveReply(200, "{}");
        if (firstProof->empty()) *firstProof = rightProof(req);
        return keptAliveReply(200, *firstProof, "text/plain");
      },
      0, true);
  const auto outcomes = callInTurn(standIn.port(), 3);
  EXPECT_EQ(outcomes[0].error, "");
  EXPECT_EQ(outcomes[1].error, kForeignService);
  EXPECT_EQ(outcomes[2].error, kForeignService);
  const auto seen = standIn.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen[1].hasAuthorization());
  EXPECT_EQ(seen[2].connection, 1);  // the reused connection asked for a fresh proof ...
  EXPECT_FALSE(seen[2].hasAuthorization());
  EXPECT_EQ(seen[3].connection, 2);  // ... and was dropped when it failed
  EXPECT_FALSE(seen[3].hasAuthorization());
}

}  // namespace
}  // namespace qv::engine
