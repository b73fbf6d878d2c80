#include "edge/caddy_edge.hpp"
#include "edge/install.hpp"
#include "qv/text.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

namespace qv::edge {

namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using boost::asio::ip::tcp;

namespace {

const auto kTuple = asio::as_tuple(use_awaitable);

// The publicly trusted roots of the system, and a test build's own on top.
std::shared_ptr<ssl::context> trustContext() {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->set_default_verify_paths();
  if (auto extra = testSetting("QUORVELIN_TEST_TRUST_ROOTS")) {
    boost::system::error_code ec;
    context->load_verify_file(*extra, ec);
  }
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

}  // namespace

awaitable<bool> probeCertificate(std::string hostName, std::uint16_t port, std::chrono::milliseconds limit) {
  auto context = trustContext();
  beast::ssl_stream<beast::tcp_stream> stream(co_await asio::this_coro::executor, *context);
  // One deadline for the whole probe: connect, PROXY line and handshake.
  beast::get_lowest_layer(stream).expires_after(limit);
  const tcp::endpoint edge(boost::asio::ip::address_v4::loopback(), port);
  auto [cec] = co_await beast::get_lowest_layer(stream).async_connect(edge, kTuple);
  if (cec) co_return false;
  boost::system::error_code ec;
  const tcp::endpoint local = beast::get_lowest_layer(stream).socket().local_endpoint(ec);
  if (ec) co_return false;
  const std::string line =
      "PROXY TCP4 127.0.0.1 127.0.0.1 " + std::to_string(local.port()) + " " + std::to_string(port) + "\r\n";
  auto [wec, written] = co_await beast::get_lowest_layer(stream).async_write_some(asio::buffer(line), kTuple);
  if (wec || written != line.size()) co_return false;
  boost::asio::ip::make_address(hostName, ec);
  if (ec && !SSL_set_tlsext_host_name(stream.native_handle(), hostName.c_str())) co_return false;
  stream.set_verify_callback(ssl::host_name_verification(hostName));
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
  beast::get_lowest_layer(stream).close();
  co_return !hec;
}

}  // namespace qv::edge
