// The ownership check over a stand-in gateway's mapping list: a list this long takes miniupnpd
// minutes to read out (it walks its ruleset for every entry), so the limits are shown here.
#include "integration/router/router_fixture.hpp"
#include "qv/error.hpp"
#include "router/leases.hpp"
#include "support/error_of.hpp"

namespace qv::testing {
namespace {

namespace ip = boost::asio::ip;
using router::Ownership;

// Feeds router::checkOwnership a fixed in-memory mapping list and compares its verdict with a
// table of cases. The check reads the list by index through entry(), which counts the questions
// and ends the list with nullopt; the calls that would change a router do nothing.
// OwnershipTest::check runs the coroutine on the fixture's io threads, blocks on its future and
// turns the result or the error into a string. The cases pin down which entry decides and how many
// entries are read before the check gives up.
class ListGateway final : public router::upnp::Gateway {
 public:
  explicit ListGateway(std::vector<router::upnp::Entry> entries) : entries_(std::move(entries)) {}
  std::string externalIp() override { return "1.2.3.4"; }
  void addPortMapping(std::uint16_t, const std::string&, const std::string&, std::uint16_t,
                      const std::string&, int) override {}
  std::optional<router::upnp::Entry> entry(int index) override {
    // Counted before the range check, so the question that finds the end of the list counts too.
    // The counter is atomic because the coroutine runs on an io thread while the test reads it
    // from its own.
    ++asked;
    if (index < 0 || static_cast<std::size_t>(index) >= entries_.size()) return std::nullopt;
    return entries_[static_cast<std::size_t>(index)];
  }
  void deletePortMapping(std::uint16_t, const std::string&) override {}
  bool hasIpv6Firewall() const override { return false; }
  std::string addPinhole(const std::string&, std::uint16_t, const std::string&, int) override { return ""; }
  void updatePinhole(const std::string&, int) override {}
  void deletePinhole(const std::string&) override {}
  std::atomic<int> asked{0};

 private:
  std::vector<router::upnp::Entry> entries_;
};

const router::MappingKey kOurs{"TCP", 18080, {ip::make_address("10.77.1.2"), 18443}, "Quorvelin-test"};
const router::upnp::Entry kOurEntry{18080, "TCP", 18443, "10.77.1.2", "Quorvelin-test"};

// Filler that can never decide the check: UDP on ports from 20000 up, so neither the port nor the
// protocol matches kOurs.
std::vector<router::upnp::Entry> others(int n) {
  std::vector<router::upnp::Entry> list;
  for (int i = 0; i < n; ++i)
    list.push_back({static_cast<std::uint16_t>(20000 + i), "UDP", 20000, "10.77.1.3", "x"});
  return list;
}

class OwnershipTest : public ::testing::Test {
 protected:
  // An Error becomes its message, so refusals sit in the same table as "owned" and "absent"; other
  // exceptions reach the test. `asked` is filled in either way.
  std::string check(std::vector<router::upnp::Entry> entries, int* asked = nullptr) {
    auto gateway = std::make_shared<ListGateway>(std::move(entries));
    std::string result;
    try {
      const auto owned =
          boost::asio::co_spawn(io_.io(), router::checkOwnership(gateway, kOurs), boost::asio::use_future)
              .get();
      result = owned == Ownership::Owned ? "owned" : "absent";
    } catch (const Error& e) {
      result = e.message();
    }
    if (asked) *asked = gateway->asked;
    return result;
  }
  IoThreads io_;
};

TEST_F(OwnershipTest, TheFirstEntryOnOurPortAndProtocolDecides) {
  auto with = [](std::vector<router::upnp::Entry> list, router::upnp::Entry e) {
    list.push_back(e);
    return list;
  };
  // Takes a copy of kOurEntry, so each case differs from ours in just the one field it changes.
  auto changed = [](auto change) {
    auto e = kOurEntry;
    change(e);
    return e;
  };
  const std::string foreign = "That router port already belongs to another service.";
  // At most 256 entries are read, indexes 0 to 255. Ours at index 255 is still found. With 255
  // others the question for index 255 returns nullopt and proves the list ended, hence "absent";
  // with 256 others all questions are used up before an end is seen, so the result is an error,
  // not "absent".
  struct Case {
    const char* name;
    std::vector<router::upnp::Entry> entries;
    std::string expected;
  } cases[] = {
      {"empty list", {}, "absent"},
      {"ours", {kOurEntry}, "owned"},
      {"ours after others", with(others(3), kOurEntry), "owned"},
      {"another protocol only", {changed([](auto& e) { e.protocol = "UDP"; })}, "absent"},
      {"another description", {changed([](auto& e) { e.description = "someone"; })}, foreign},
      {"another client", {changed([](auto& e) { e.internalClient = "10.77.1.3"; })}, foreign},
      {"another internal port", {changed([](auto& e) { e.internalPort = 18444; })}, foreign},
      {"a foreign one first", {changed([](auto& e) { e.description = "someone"; }), kOurEntry}, foreign},
      {"ours at index 255", with(others(255), kOurEntry), "owned"},
      {"ours at index 256", with(others(256), kOurEntry),
       "The router has too many mappings to verify ownership."},
      {"256 others, list ends", others(256), "The router has too many mappings to verify ownership."},
      {"255 others, list ends", others(255), "absent"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check(c.entries), c.expected);
  }
}

// With 300 entries the list outlasts the limit, so exactly 256 questions show that the check stops
// by itself and not at the list's end.
TEST_F(OwnershipTest, NeverAsksPastTheLimit) {
  int asked = 0;
  check(others(300), &asked);
  EXPECT_EQ(asked, 256);
}

}  // namespace
}  // namespace qv::testing
