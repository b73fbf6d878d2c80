// What a well-behaved gateway never does, from a gateway of the tests' own: silence, a message
// over the limit, a binary control frame, more opens than a slot runs, data after "fin".
#include "proxy_fixture.hpp"

#include <boost/beast.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>

namespace qv::proxytest {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<tcp::socket>;

// Account service and gateway in one: the binding names this server as the gateway; control and
// flow WebSockets go to the test's handlers, one thread per connection.
class FaultGateway {
 public:
  std::function<void(Ws&)> control = [](Ws&) {};
  std::function<void(Ws&)> flow = [](Ws&) {};

  FaultGateway() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    accepter_ = std::thread([this] { acceptLoop(); });
  }
  ~FaultGateway() {
    boost::system::error_code ignored;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    accepter_.join();
    {
      std::lock_guard guard(m_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
  }
  std::string origin() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }
  int controls() const { return controls_.load(); }
  int flows() const { return flows_.load(); }

 private:
  void acceptLoop() {
    for (;;) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec) return;
      std::lock_guard guard(m_);
      fds_.push_back(s.native_handle());
      threads_.emplace_back([this, s = std::move(s)]() mutable { serve(std::move(s)); });
    }
  }
  void serve(tcp::socket s) {
    try {
      beast::flat_buffer buffer;
      beast::http::request<beast::http::string_body> req;
      beast::http::read(s, buffer, req);
      if (!websocket::is_upgrade(req)) {
        beast::http::response<beast::http::string_body> res{beast::http::status::ok, 11};
        res.set(beast::http::field::content_type, "application/json");
        res.body() = R"({"gateway":")" + origin() + R"(","account":"tester","connection":"c1"})";
        res.prepare_payload();
        beast::http::write(s, res);
        return;
      }
      Ws ws(std::move(s));
      ws.read_message_max(1 << 20);
      ws.accept(req);
      if (req.target().starts_with("/v1/listen/")) {
        ++controls_;
        control(ws);
      } else {
        ++flows_;
        flow(ws);
      }
    } catch (const std::exception&) {
      // the installation went away
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread accepter_;
  std::mutex m_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::atomic<int> controls_{0};
  std::atomic<int> flows_{0};
};

void sendText(Ws& ws, const std::string& text) {
  ws.text(true);
  ws.write(asio::buffer(text));
}

// Reads until the installation ends the connection.
void drain(Ws& ws) {
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  while (!ec) ws.read(buffer, ec);
}

std::string flowId(int n) {
  std::string id(64, 'a');
  const std::string digits = std::to_string(n);
  id.replace(0, digits.size(), digits);
  return id;
}

struct FaultSetup {
  explicit FaultSetup(proxy::Limits limits = ProxyHarness::fastLimits())
      : origin(gateway.origin()), h(limits) {}
  int addRule(std::uint16_t target) {
    auto c = store::openDatabase(h.dir());
    store::setSetting(c, "proxy-binding", "c1");
    return h.call(h.proxy().add(json::object{{"project", nullptr}, {"target", target}, {"protocol", "tcp"}}));
  }
  FaultGateway gateway;
  OriginVariable origin;
  ProxyHarness h;
};

std::string waitNotState(ProxyHarness& h, int slot, const std::string& state) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    auto r = h.rule(slot);
    if (r.at("status").is_object()) {
      std::string now(r.at("status").at("state").as_string());
      if (now != state && now != "Connecting") return now;
    }
    std::this_thread::sleep_for(20ms);
  }
  return state;
}

TEST(ProxyFaults, SilenceOversizeAndBinaryFramesEndTheAttemptWhichIsRetried) {
  struct Case {
    std::string name;
    std::function<void(Ws&)> control;
    std::function<bool(const std::string&)> expected;
  };
  const std::vector<Case> cases{
      {"silent", [](Ws& ws) { drain(ws); },
       [](const std::string& s) { return s != proxy::kRelayDisconnected && !s.empty(); }},
      {"oversized",
       [](Ws& ws) {
         sendText(ws, std::string(128 * 1024 + 1, ' '));
         drain(ws);
       },
       [](const std::string& s) { return s != proxy::kRelayDisconnected && !s.empty(); }},
      {"binary",
       [](Ws& ws) {
         ws.binary(true);
         ws.write(asio::buffer(std::string("x")));
         drain(ws);
       },
       [](const std::string& s) { return s == proxy::kRelayDisconnected; }},
      {"closing", [](Ws& ws) { ws.close(websocket::close_code::normal); },
       [](const std::string& s) { return s == proxy::kRelayDisconnected; }},
  };
  for (const auto& c : cases) {
    proxy::Limits limits = ProxyHarness::fastLimits();
    limits.idle = 700ms;
    FaultSetup s(limits);
    s.gateway.control = [&c](Ws& ws) {
      sendText(ws, R"({"host":"relay.test","port":40100})");
      std::this_thread::sleep_for(300ms);  // long enough for the poll to see it connected
      c.control(ws);
    };
    const int slot = s.addRule(8080);
    s.h.waitState(slot, "Connected");
    const std::string failure = waitNotState(s.h, slot, "Connected");
    EXPECT_TRUE(c.expected(failure)) << c.name << ": " << failure;
    // The attempt is made again after the pause.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (s.gateway.controls() < 2 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    EXPECT_GE(s.gateway.controls(), 2) << c.name;
  }
}

// A listener that never accepts: local connects still complete, and the flows stay open.
struct Listener {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

TEST(ProxyFaults, MalformedMessagesAreIgnoredAndASlotRunsAtMost64Flows) {
  FaultSetup s;
  Listener local;
  std::promise<void> release, checked;
  auto released = release.get_future().share();
  auto proceed = checked.get_future().share();
  std::atomic<bool> malformedSent{false};
  s.gateway.control = [released, proceed, &malformedSent](Ws& ws) {
    sendText(ws, R"({"open":"abc"})");
    sendText(ws, R"({"host":"relay.test","port":"40100"})");
    sendText(ws, "not json");
    malformedSent = true;
    proceed.wait();  // the test has looked at the status meanwhile
    sendText(ws, R"({"host":"relay.test","port":40100})");
    for (int i = 0; i < 65; ++i) sendText(ws, R"({"open":")" + flowId(i) + R"("})");
    released.wait();
  };
  s.gateway.flow = [](Ws& ws) { drain(ws); };
  const int slot = s.addRule(local.port());
  for (int i = 0; i < 500 && !malformedSent; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(malformedSent);
  std::this_thread::sleep_for(200ms);  // time to read them; none may connect the slot
  EXPECT_EQ(s.h.rule(slot).at("status").at("state").as_string(), "Connecting");
  checked.set_value();
  const auto status = s.h.waitState(slot, "Connected");
  EXPECT_EQ(status.at("port").as_int64(), 40100);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (s.gateway.flows() < 64 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(500ms);  // a 65th would have come by now
  EXPECT_EQ(s.gateway.flows(), 64);
  release.set_value();
  s.h.call(s.h.proxy().remove(slot));
}

TEST(ProxyFaults, ABinaryMessageAfterTheGatewaysFinOrAPongEndsTheFlow) {
  for (const bool pong : {false, true}) {
    FaultSetup s;
    Listener local;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<std::string> ending;
    s.gateway.control = [released](Ws& ws) {
      sendText(ws, R"({"host":"relay.test","port":40100})");
      sendText(ws, R"({"open":")" + flowId(7) + R"("})");
      released.wait();
    };
    s.gateway.flow = [&ending, pong](Ws& ws) {
      if (pong) {
        ws.pong("");
      } else {
        sendText(ws, "fin");
        ws.binary(true);
        ws.write(asio::buffer(std::string("late")));
      }
      beast::flat_buffer buffer;
      boost::system::error_code ec;
      ws.read(buffer, ec);
      ending.set_value(ec ? ec.message() : "message: " + beast::buffers_to_string(buffer.data()));
    };
    const int slot = s.addRule(local.port());
    auto ended = ending.get_future();
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << "the flow stayed open";
    EXPECT_NE(ended.get().rfind("message: ", 0), 0u) << "the flow sent something instead of ending";
    EXPECT_EQ(s.h.rule(slot).at("status").at("state").as_string(), "Connected");  // flows never touch it
    release.set_value();
  }
}

}  // namespace
}  // namespace qv::proxytest
