// The per-peer session table the forwarder and the bridge share: reuse, the limit, and the
// places closed sessions give up.
#include "relay/udp_sessions.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>

namespace qv::testing {
namespace {

namespace ip = boost::asio::ip;

// Drives the session table with a session type that holds only a closed flag, so a test ends a
// session by setting that flag. Table wraps a table limited to two sessions and counts how often
// the open callback runs, which tells a reused session from a newly opened one.
struct FakeSession {
  std::atomic<bool> closed{false};
};

ip::udp::endpoint peer(unsigned short port, const char* address = "127.0.0.1") {
  return {ip::make_address(address), port};
}

struct Table {
  relay::UdpSessionTable<FakeSession> table{2};
  int opened = 0;
  std::shared_ptr<FakeSession> find(const ip::udp::endpoint& p, bool fail = false) {
    return table.find(p, [&]() -> std::shared_ptr<FakeSession> {
      ++opened;
      return fail ? nullptr : std::make_shared<FakeSession>();
    });
  }
};

TEST(UdpSessionTable, APeerKeepsItsLiveSessionAndOnlyPortAndAddressTellPeersApart) {
  Table t;
  auto a = t.find(peer(4000, "::1"));
  auto labelled = peer(4000, "::1");
  reinterpret_cast<sockaddr_in6*>(labelled.data())->sin6_flowinfo = htonl(7);
  EXPECT_EQ(t.find(labelled), a) << "a flow label makes no other peer";
  EXPECT_EQ(t.find(peer(4000, "::1")), a);
  auto b = t.find(peer(4001, "::1"));
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b, a);
  // Four lookups open two sessions: port 4000 shares one across three of them, and port 4001 gets
  // the other.
  EXPECT_EQ(t.opened, 2);
}

TEST(UdpSessionTable, AtTheLimitNewPeersWaitUntilASessionCloses) {
  Table t;
  auto a = t.find(peer(4000));
  auto b = t.find(peer(4001));
  EXPECT_EQ(t.find(peer(4002)), nullptr);
  EXPECT_EQ(t.opened, 2) << "no session is opened beyond the limit";

  // Nothing removes b explicitly, so the next lookup has to find its place free by itself; the
  // size stays 2 because c takes that place.
  b->closed = true;
  auto c = t.find(peer(4002));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(t.table.size(), 2u);
  EXPECT_EQ(t.find(peer(4000)), a);
}

TEST(UdpSessionTable, AClosedSessionsPeerGetsANewOneAndAFailedOpenTakesNoPlace) {
  Table t;
  auto a = t.find(peer(4000));
  a->closed = true;
  auto again = t.find(peer(4000));
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, a);

  EXPECT_EQ(t.find(peer(4001), /*fail=*/true), nullptr);
  // The callback ran but returned null, so only the session for port 4000 counts, and port 4001
  // can still succeed on its next lookup.
  EXPECT_EQ(t.table.size(), 1u);
  EXPECT_NE(t.find(peer(4001)), nullptr);

  int handed = 0;
  t.table.clear([&](const std::shared_ptr<FakeSession>&) { ++handed; });
  // The two handed over belong to ports 4000 and 4001; the closed session a was replaced earlier
  // and isn't among them.
  EXPECT_EQ(handed, 2);
  EXPECT_EQ(t.table.size(), 0u);
}

}  // namespace
}  // namespace qv::testing
