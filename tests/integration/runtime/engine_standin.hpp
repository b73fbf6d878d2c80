// A service on a loopback port that answers each request with bytes the test writes, and
// records every request it received, so tests can see what reached a foreign service.
#pragma once

#include <boost/asio.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

struct SeenRequest {
  std::string method, target, head, body;
  int connection = 0;           // 1 for the first connection accepted, 2 for the next, ...
  std::uint64_t bodyBytes = 0;  // a body past 16 MiB is counted here and not kept
  bool hasAuthorization() const;
};

class EngineStandIn {
 public:
  // The raw reply to one request; "" closes the connection without a reply.
  using Answer = std::function<std::string(const SeenRequest&)>;

  // Port 0 takes a free one; a fixed port stands in on the workload port itself. With
  // `keepAlive` each connection is served on its own thread until the peer closes it (or an
  // answer is ""); otherwise the connection is closed after one reply, whatever it says.
  explicit EngineStandIn(Answer answer, std::uint16_t port = 0, bool keepAlive = false);
  ~EngineStandIn();
  std::uint16_t port() const { return port_; }
  std::vector<SeenRequest> seen() const;

 private:
  void serve();
  // False when the connection is to end.
  bool answerOne(boost::asio::ip::tcp::socket& socket, int connection);

  Answer answer_;
  bool keepAlive_ = false;
  int connections_ = 0;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  bool stopping_ = false;
  mutable std::mutex m_;
  std::vector<SeenRequest> seen_;
  std::thread thread_;
  // After io_, so they go first.
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> open_;
  std::vector<std::thread> workers_;
};

// What our agent answers: the proof for the credential on the identity route, the transport
// report, and an empty catalog for anything else.
std::string agentReply(const SeenRequest& req, const std::string& credential, const std::string& transport);

// "HTTP/1.1 <status>" with a Content-Length and the body.
std::string replyWithLength(int status, const std::string& body,
                            const std::string& type = "application/json");
// The same without "Connection: close": the reply lets the connection stay open.
std::string keptAliveReply(int status, const std::string& body, const std::string& type = "application/json");
// A reply without Content-Length whose body ends when the connection closes.
std::string replyUntilClose(int status, const std::string& body);

}  // namespace qv::test
