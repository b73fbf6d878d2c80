// The engine stream token and the statistics fan-out, without sockets.
#include "qv/agent_contract.hpp"
#include "qv/crypto.hpp"
#include "stream/internal/streams.hpp"
#include "stream/stream.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace qv::stream {
namespace {

using agent_contract::streamToken;

// Four times 16 characters make 64, the same length as the wrong credential used below, so that
// one differs in content and not in size.
const std::string kCredential =
    std::string("0123456789abcdef") + "0123456789abcdef" + "0123456789abcdef" + "0123456789abcdef";

class StreamTokenTest : public testing::Test {
 protected:
  // Runs once before the first test of the suite, ahead of any token being computed.
  static void SetUpTestSuite() { crypto::init(); }
};

// Reference computed independently with Python's hmac, hashlib and base64 modules.
TEST_F(StreamTokenTest, MatchesAnIndependentlyComputedToken) {
  EXPECT_EQ(streamToken(kCredential, "p1", "u1", "logs", 1700000000),
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
            "eyJwcm9qZWN0IjoicDEiLCJzdWIiOiJ1MSIsInNjb3BlIjoibG9ncyIsImlhdCI6MTcwMDAwMDAwMCwiZXhwIjoxNzAwMDAw"
            "MDMwfQ."
            "qZmPrawAHrG_43dcqmPt4W6J7WQ5Cp_6XhPxyeUMza8");
}

// The agent's own check accepts it for its scope only, and only for 30 seconds.
TEST_F(StreamTokenTest, TheAgentAcceptsItForItsScopeUntilItExpires) {
  const std::int64_t now = 1800000000;
  const std::string token = streamToken(kCredential, "proj-7", "user-3", "terminal", now);
  // The expiry is exclusive: 29 seconds after issue the token is valid, and at 30, the exp value
  // itself, it is refused.
  auto claims = agent_protocol::verifyStreamToken(kCredential, token, "terminal", now + 29);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->project, "proj-7");
  EXPECT_EQ(claims->sub, "user-3");
  EXPECT_EQ(claims->exp, now + 30);
  EXPECT_FALSE(agent_protocol::verifyStreamToken(kCredential, token, "terminal", now + 30));
  EXPECT_FALSE(agent_protocol::verifyStreamToken(kCredential, token, "logs", now));
  EXPECT_FALSE(agent_protocol::verifyStreamToken(std::string(64, 'a'), token, "terminal", now));
  EXPECT_EQ(token.find('='), std::string::npos);
}

// Drives a coroutine to its end on a private io_context.
template <class T>
T drive(asio::io_context& io, awaitable<T> op) {
  // Filled by the completion handler while the context runs. An exception from the operation is
  // rethrown there, so it leaves through io.run() and reaches the test.
  std::optional<T> out;
  asio::co_spawn(io, std::move(op), [&out](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  // A context that has run out of work stays stopped. Without the restart, a second drive() on it
  // would return at once and find no result.
  io.restart();
  io.run();
  return std::move(*out);
}

// The shared pointer is taken by value, which keeps the receiver alive across the suspensions.
awaitable<std::vector<std::string>> drain(std::shared_ptr<Broadcast::Receiver> r) {
  std::vector<std::string> got;
  while (auto message = co_await r->next()) got.push_back(*message);
  co_return got;
}

TEST(StatsBroadcast, ALaggingReceiverSkipsToTheOldestKeptAndSeesTheCloseLast) {
  asio::io_context io;
  auto channel = std::make_shared<Broadcast>(4);
  channel->send("before");  // sent before subscribing: never seen
  auto slow = channel->subscribe(io.get_executor());
  auto other = channel->subscribe(io.get_executor());
  for (int i = 1; i <= 7; ++i) channel->send("s" + std::to_string(i));
  auto first = drive(io, other->next());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "s4");  // 7 sent, capacity 4: s1..s3 are gone
  channel->send("s8");
  channel->close();
  channel->send("after close");
  // s8 pushed out s4, so s5 to s8 are kept. The slow receiver starts at the oldest of these, and
  // the other simply goes on after the s4 it has read.
  EXPECT_EQ(drive(io, drain(slow)), (std::vector<std::string>{"s5", "s6", "s7", "s8"}));
  EXPECT_EQ(drive(io, drain(other)), (std::vector<std::string>{"s5", "s6", "s7", "s8"}));
}

TEST(StatsBroadcast, AWaitingReceiverWakesForASendFromAnotherThreadAndForStop) {
  asio::io_context io;
  auto channel = std::make_shared<Broadcast>(4);
  auto receiver = channel->subscribe(io.get_executor());
  // The pause gives the receiver time to be waiting before the message is sent.
  std::thread sender([channel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    channel->send("late");
  });
  auto got = drive(io, receiver->next());
  // Joined before the ASSERT, which may leave the function: destroying a thread that is still
  // joinable ends the program.
  sender.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "late");

  std::thread stopper([receiver] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    receiver->stop();
  });
  EXPECT_FALSE(drive(io, receiver->next()));  // stopped while waiting, the channel still open
  stopper.join();
}

TEST(StatsRegistry, OneEntryPerProjectUntilItsOwnUpstreamRemovesIt) {
  asio::io_context io;
  StatsRegistry registry;
  std::shared_ptr<Broadcast> created;
  // The join hands out the channel through the last argument only when it had to create the entry.
  auto a = registry.join("p1", io.get_executor(), &created);
  ASSERT_TRUE(created);
  auto first = created;
  created.reset();
  auto b = registry.join("p1", io.get_executor(), &created);
  EXPECT_FALSE(created);  // the second viewer shares the first one's upstream
  auto c = registry.join("p2", io.get_executor(), &created);
  EXPECT_TRUE(created);
  EXPECT_EQ(registry.size(), 2u);

  first->send("x");
  EXPECT_EQ(*drive(io, a->next()), "x");
  EXPECT_EQ(*drive(io, b->next()), "x");

  // created holds the channel of p2 here. Removal compares the channel as well as the key, so an
  // upstream that ends late cannot take away its successor's entry.
  registry.remove("p1", created.get());  // another project's channel removes nothing
  EXPECT_EQ(registry.size(), 2u);
  registry.remove("p1", first.get());
  EXPECT_EQ(registry.size(), 1u);
  // Cleared first, so that a value afterwards can only come from this join.
  created.reset();
  registry.join("p1", io.get_executor(), &created);
  EXPECT_TRUE(created);  // the next viewer starts a new upstream
  EXPECT_NE(created, first);
}

}  // namespace
}  // namespace qv::stream
