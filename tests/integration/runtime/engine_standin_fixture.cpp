#include "integration/runtime/engine_standin.hpp"

#include "qv/agent_protocol.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace qv::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::size_t contentLength(const std::string& head) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // The search key, from its line break to its colon, is 17 characters long, so the value starts
  // 17 past the match; stoul skips the space before the digits and stops at the carriage return.
  return std::stoul(lower.substr(at + 17));
}

}  // namespace

bool SeenRequest::hasAuthorization() const {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("\r\nauthorization:") != std::string::npos;
}

EngineStandIn::EngineStandIn(Answer answer, std::uint16_t port, bool keepAlive)
    : answer_(std::move(answer)),
      keepAlive_(keepAlive),
      acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)) {
  port_ = acceptor_.local_endpoint().port();
  thread_ = std::thread([this] { serve(); });
}

EngineStandIn::~EngineStandIn() {
  {
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  // Wakes the blocking accept.
  asio::io_context io;
  tcp::socket wake(io);
  boost::system::error_code ec;
  wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  // The accept thread must end first: it appends to open_ and workers_ without the mutex, so both
  // lists can be walked here only after this join.
  thread_.join();
  // Ends the reads the workers are blocked in.
  for (auto& socket : open_) socket->shutdown(tcp::socket::shutdown_both, ec);
  for (auto& worker : workers_) worker.join();
}

std::vector<SeenRequest> EngineStandIn::seen() const {
  std::lock_guard lock(m_);
  return seen_;
}

void EngineStandIn::serve() {
  for (;;) {
    auto socket = std::make_shared<tcp::socket>(io_);
    boost::system::error_code ec;
    acceptor_.accept(*socket, ec);
    {
      std::lock_guard lock(m_);
      if (stopping_) return;
    }
    if (ec) continue;
    const int connection = ++connections_;
    // Without keep-alive the accept thread answers by itself, so a slow callback delays the next
    // connection.
    if (!keepAlive_) {
      answerOne(*socket, connection);
      socket->shutdown(tcp::socket::shutdown_both, ec);
      socket->close(ec);
      continue;
    }
    open_.push_back(socket);
    workers_.emplace_back([this, socket, connection] {
      while (answerOne(*socket, connection)) {
      }
      boost::system::error_code ignored;
      socket->shutdown(tcp::socket::shutdown_both, ignored);
    });
  }
}

constexpr std::size_t kKeptBody = 16 << 20;

bool EngineStandIn::answerOne(tcp::socket& socket, int connection) {
  boost::system::error_code ec;
  std::string buffer;
  // read_until may read beyond the blank line; headEnd counts up to and including it, and whatever
  // follows in the buffer is the start of the body.
  const std::size_t headEnd = asio::read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", ec);
  if (ec) return false;
  SeenRequest req;
  req.connection = connection;
  req.head = buffer.substr(0, headEnd);
  std::istringstream line(req.head);
  line >> req.method >> req.target;
  const std::size_t length = contentLength(req.head);
  req.body = buffer.substr(headEnd);
  req.bodyBytes = req.body.size();
  // A body over 16 MiB is read in pieces of 1 MiB and only counted: bodyBytes tells its size while
  // body ends up empty.
  if (length > kKeptBody) {
    std::string piece(1 << 20, '\0');
    while (!ec && req.bodyBytes < length) {
      const std::size_t wanted = std::min<std::size_t>(piece.size(), length - req.bodyBytes);
      req.bodyBytes += asio::read(socket, asio::buffer(piece.data(), wanted), ec);
    }
    req.body.clear();
  } else if (req.body.size() < length) {
    std::string rest(length - req.body.size(), '\0');
    asio::read(socket, asio::buffer(rest), ec);
    req.body += rest;
    req.bodyBytes = req.body.size();
  }
  {
    std::lock_guard lock(m_);
    seen_.push_back(req);
  }
  const std::string reply = answer_(req);
  // An empty answer closes the connection without a byte sent, though the request is already in
  // the record.
  if (reply.empty()) return false;
  asio::write(socket, asio::buffer(reply), ec);
  return !ec;
}

std::string agentReply(const SeenRequest& req, const std::string& credential, const std::string& transport) {
  constexpr std::string_view identity = "/local/identity/";
  if (req.target.starts_with(identity)) {
    return replyWithLength(200,
                           agent_protocol::identityProof(credential, req.target.substr(identity.size())));
  }
  if (req.target == "/local/transport") return replyWithLength(200, R"({"mode":")" + transport + R"("})");
  return replyWithLength(200, "[]");
}

std::string replyWithLength(int status, const std::string& body, const std::string& type) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string keptAliveReply(int status, const std::string& body, const std::string& type) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// With no Content-Length the client learns where the body ends only from the close, so this needs
// a server that ends the connection after the reply.
std::string replyUntilClose(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace qv::test
