// SIGTERM and SIGINT stop the controller gracefully: a request in flight still gets its whole
// answer, idle connections do not hold the stop up, and the process exits 0.
#include "integration/harness.hpp"
#include "integration/raw_http.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <csignal>

namespace qv::test {
namespace {

TEST(ControllerShutdownTest, SignalLetsTheRequestInFlightFinishThenExitsZero) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    Controller c;
    const std::string body = R"({"username":"nobody","password":"not the password","token":""})";
    const std::string head =
        "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(c.port()) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    RawConnection idle(c.port());  // a client that connected and never asked anything
    RawConnection slow(c.port());
    slow.send(head + body.substr(0, 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the request is being read
    ASSERT_EQ(::kill(c.pid(), signal), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    slow.send(body.substr(10));
    const std::string reply = slow.readToEnd();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 4")) << reply;  // refused, and answered whole
    EXPECT_NE(reply.find("\r\n\r\n{\"error\""), std::string::npos) << reply;
    EXPECT_EQ(idle.readToEnd(), "");  // closed without a word
    const auto exit = waitForExit(c.pid(), std::chrono::seconds(8));
    ASSERT_TRUE(exit.has_value()) << "still running";
    EXPECT_EQ(*exit, 0);
    EXPECT_THROW(RawConnection(c.port()), std::exception);  // nothing listens any more
  }
}

}  // namespace
}  // namespace qv::test
